#include "session/manager.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include "base/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "session/pipeline.hpp"

namespace talvo::session {
namespace {

constexpr std::string_view kLog = "talvo_lib::session";

// Until the start of generation `target` has reported back or, with a
// counter, the counter has left `target`; false when the readiness sender is
// gone. Written without a co_return inside the loop and without a predicate:
// g++ 12 resumes such coroutine frames at a wrong point.
runtime::Task<bool> wait_until_finished(runtime::WatchReceiver<PipelineReadiness> rx, std::uint64_t target,
                                        SharedAtomic<std::uint64_t> counter) {
    bool alive = true;
    while (alive && rx.borrow_and_update().finished < target && !(counter && counter->load() != target)) {
        alive = co_await rx.changed();
    }
    co_return alive;
}

}  // namespace

Result<void> store_and_announce(SessionHost& host, SessionState& slot, const SessionStateChanged& change) {
    log::info(kLog, "Session state: {} -> {}", session_state_display(slot), session_state_display(change.state));
    slot = change.state;
    if (auto sent = host.emit("session:state_changed", to_json(change)); !sent) {
        return fail(AppError::session(sent.error().detail()));
    }
    return {};
}

runtime::Task<Result<void>> set_state(const SessionManager& session, SessionStateChanged change) {
    auto host = session.host;
    auto slot = session.state->session_state;
    auto guard = co_await slot->lock();
    co_return store_and_announce(*host, *guard, change);
}

bool is_current(const AppState& state, std::uint64_t generation) {
    return state.pipeline_generation->load() == generation;
}

void mark_start_finished(const AppState& state, std::uint64_t generation) {
    state.pipeline_ready->send_modify(
        [generation](PipelineReadiness& r) { r.finished = std::max(r.finished, generation); });
}

runtime::Task<ReadyWait> wait_for_start(const AppState& state, std::uint64_t generation, runtime::Duration limit) {
    auto counter = state.pipeline_generation;
    auto rx = state.pipeline_ready->subscribe();
    std::optional<bool> waited =
        co_await runtime::timeout(limit, wait_until_finished(std::move(rx), generation, counter));
    if (!waited) co_return ReadyWait::TimedOut;
    if (!*waited) co_return ReadyWait::Closed;
    co_return counter->load() == generation ? ReadyWait::Ready : ReadyWait::Moved;
}

runtime::Task<Result<void>> reset_session(SessionManager session) {
    AppState& st = *session.state;

    // Under the readiness lock, so that the move and the look at the starts
    // in flight are one step; waiters see the move.
    std::optional<std::uint64_t> awaited;
    st.pipeline_ready->send_modify([&](PipelineReadiness& r) {
        st.pipeline_generation->fetch_add(1);
        if (r.start_in_flight()) awaited = r.started;
    });

    // A start in flight stores nothing once it sees the new generation; the
    // short wait lets it close its microphone before Idle is announced.
    if (awaited) {
        auto rx = st.pipeline_ready->subscribe();
        (void)co_await runtime::timeout(kResetReadyLimit, wait_until_finished(std::move(rx), *awaited, nullptr));
    }

    std::shared_ptr<PipelineHandle> pipeline;
    {
        auto guard = co_await st.pipeline->lock();
        pipeline = std::exchange(*guard, nullptr);
    }
    pipeline.reset();  // stops the capture and cancels the tasks

    {
        auto guard = co_await st.forwarder_task->lock();
        if (guard->has_value()) (*guard)->abort();
        guard->reset();
    }
    {
        auto guard = co_await st.transcript->lock();
        guard->clear();
    }
    // Named first: g++ 12 frees a temporary made inside a co_await twice.
    SessionStateChanged idle = state_only(SessionState::Idle);
    co_return co_await set_state(session, std::move(idle));
}

}  // namespace talvo::session
