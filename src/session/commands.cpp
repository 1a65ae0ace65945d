#include "session/commands.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/json_writer.hpp"
#include "runtime/sync.hpp"
#include "session/stop.hpp"
#include "tools/commands.hpp"

namespace talvo::session {
namespace {

constexpr std::string_view kLog = "talvo_lib::session";

CommandAnswer null_or_error(const Result<void>& r) {
    if (!r) return CommandAnswer::error(r.error().display());
    return CommandAnswer::value("null");
}

}  // namespace

runtime::Task<CommandAnswer> start_session_command(SessionManager session, SessionConfig config) {
    co_return null_or_error(co_await start_session(std::move(session), config));
}

runtime::Task<CommandAnswer> stop_session_command(SessionManager session) {
    log::info(kLog, "stop_session invoked");
    Result<std::string> result = co_await stop_session(std::move(session));
    if (!result) {
        std::string shown;
        json::append_quoted(shown, result.error().display());
        log::info(kLog, "stop_session result: Err({})", shown);
        co_return CommandAnswer::error(result.error().display());
    }
    // The length only: the text is what the user said.
    log::info(kLog, "stop_session result: Ok({} chars)", scalar_count(*result));
    std::string text;
    json::append_quoted(text, *result);
    co_return CommandAnswer::value(std::move(text));
}

runtime::Task<CommandAnswer> cancel_session_command(SessionManager session) {
    log::info(kLog, "cancel_session invoked");
    // Every chat turn under way stops with its session, however long it
    // outlives the cancel: no more of the reply is streamed, no further tool
    // runs and nothing more is asked. A turn begun afterwards is not stopped.
    AppState& st = *session.state;
    if (st.abort_notify && st.abort_flag) abort_tool_execution(*st.abort_notify, *st.abort_flag);
    co_return null_or_error(co_await reset_session(std::move(session)));
}

}  // namespace talvo::session
