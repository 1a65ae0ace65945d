#pragma once
// GTK's main thread as the desktop shell uses it: closures queued from any
// thread run on the default main context, and a call from another thread
// waits for its result at most kMainThreadCallLimit. Internal to
// src/platform/shell.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/error.hpp"

namespace talvo::platform::shell {

class MainThread {
public:
    // Made on the thread that runs the loop.
    explicit MainThread(std::chrono::milliseconds call_limit);

    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Queues `fn` behind what is already queued; false once the loop has
    // ended (the function is dropped).
    bool post(std::function<void()> fn);

    // Runs `fn` on the main thread: at once when called there, else handed
    // over and waited for.
    template <class T>
    Result<T> call(std::function<Result<T>()> fn);

    // The loop has ended: nothing more is queued, and what was queued runs
    // now (on the main thread) so that no caller waits in vain.
    void close();

private:
    const std::thread::id id_;
    const std::chrono::milliseconds limit_;
    mutable std::mutex m_;
    bool closed_ = false;
};

IoError main_thread_gone();
IoError main_thread_late(std::chrono::milliseconds limit);

template <class T>
Result<T> MainThread::call(std::function<Result<T>()> fn) {
    if (is_current()) return fn();
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<T>> result;
    };
    auto slot = std::make_shared<Slot>();
    const bool queued = post([slot, fn = std::move(fn)] {
        auto r = fn();
        std::lock_guard lock(slot->m);
        slot->result.emplace(std::move(r));
        slot->cv.notify_one();
    });
    if (!queued) return main_thread_gone();
    std::unique_lock lock(slot->m);
    if (!slot->cv.wait_for(lock, limit_, [&] { return slot->result.has_value(); })) return main_thread_late(limit_);
    return std::move(*slot->result);
}

}  // namespace talvo::platform::shell
