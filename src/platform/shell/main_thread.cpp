#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <string>

namespace talvo::platform::shell {
namespace {

// Beyond this many queued closures at close, the rest are dropped: a caller
// that keeps queueing while the application ends must not hold it open.
constexpr int kCloseDrainLimit = 10000;

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

MainThread::MainThread(std::chrono::milliseconds call_limit) : id_(std::this_thread::get_id()), limit_(call_limit) {}

bool MainThread::post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    // Default priority: ahead of redraws, so window calls are not starved by
    // a busy page.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), drop);
    return true;
}

void MainThread::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    for (int i = 0; i < kCloseDrainLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

IoError main_thread_gone() { return IoError::other("the application is ending"); }

IoError main_thread_late(std::chrono::milliseconds limit) {
    return IoError::other("the main thread did not answer within " + std::to_string(limit.count()) + " ms");
}

}  // namespace talvo::platform::shell
