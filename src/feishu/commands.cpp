/*
 * Carries out the chat view's message read and the opening of the Feishu window. The read runs the
 * tool on the blocking pool, then updates two maps shared with other parts of the process, and
 * finally answers the messages as JSON. Each map is guarded by its own async lock, held for a
 * short block and released before the tool runs again. The window part looks up a definition by
 * label and reuses an open window before creating one.
 */
#include "feishu/commands.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include "config/json_codec.hpp"
#include "feishu/messages.hpp"
#include "feishu/records.hpp"
#include "feishu/sender_names.hpp"
#include "platform/shell/definitions.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::feishu {

runtime::Task<CommandAnswer> fetch_messages(LarkCli cli, std::string chat_id, std::uint32_t limit,
                                            std::optional<std::string> chat_name, SharedIdMap last_seen,
                                            SharedIdMap user_names) {
    // The job runs on another thread, so it holds its own copies instead of references into this
    // coroutine.
    auto read_job = [cli, chat_id, limit] { return list_messages(cli, chat_id, limit); };
    auto read = co_await runtime::spawn_blocking(std::move(read_job));
    // Two results are nested: the outer one tells whether the blocking job itself completed, the
    // inner one whether the tool delivered messages.
    if (!read) co_return CommandAnswer::error(read.error().display());
    if (!read.value()) co_return CommandAnswer::error(read.value().error().display());
    std::vector<LarkMessage> messages = std::move(read.value()).value();

    // An empty chat leaves an earlier seen mark as it was, and front() would have no element to
    // read.
    if (!messages.empty()) {
        auto seen = co_await last_seen->lock();
        (*seen)[chat_id] = messages.front().message_id;
    }
    if (chat_id.starts_with("ou_") && chat_name) {
        auto names = co_await user_names->lock();
        (*names)[chat_id] = *chat_name;
    }

    std::vector<std::string> unknown;
    {
        // This block ends before the lookup so that the lock is free while the tool runs and while
        // look_up_names works with the same map.
        auto names = co_await user_names->lock();
        note_unknown_senders(*names, messages, unknown);
    }
    auto looking_up = look_up_names(cli, std::move(unknown), user_names);
    co_await std::move(looking_up);
    {
        // Locked afresh after the lookup, so names it has just added are applied together with
        // those known before.
        auto names = co_await user_names->lock();
        apply_cached_names(*names, messages);
    }
    co_return CommandAnswer::value(json::to_text(messages));
}

Result<platform::shell::WindowDefinition> feishu_window_definition() {
    auto ctx = platform::shell::context_from_definitions(ui_assets::window_definitions_json());
    if (!ctx) return ctx.take_error();
    for (auto& w : ctx->runtime_windows) {
        if (w.label == kFeishuWindowLabel) return std::move(w);
    }
    return IoError::other("the window definitions describe no feishu window");
}

Result<void> open_feishu_window(platform::shell::Shell& shell, const platform::shell::WindowDefinition& definition) {
    if (auto window = shell.window(definition.label)) {
        // Showing comes before focusing, and a failure to show is returned without trying to
        // focus.
        if (auto shown = window->show(); !shown) return shown;
        return window->set_focus();
    }
    auto created = shell.create_window(definition);
    if (!created) return created.take_error();
    return (*created)->set_focus();
}

}  // namespace talvo::feishu
