#pragma once
// The multi-thread asynchronous runtime: worker threads running every
// asynchronous command and spawned task, plus an elastic pool for blocking
// work. One runtime serves the whole process; tests make their own.

#include <memory>

#include "runtime/task.hpp"

namespace talvo::runtime {

class Runtime {
public:
    struct Options {
        // 0: one worker per hardware thread (at least two).
        unsigned worker_threads = 0;
        // Blocking jobs each take a pool thread while they run; the pool
        // grows on demand up to this many threads and queues beyond it.
        unsigned max_blocking_threads = 512;
        // Every sleep and time limit on this runtime is multiplied by this
        // factor, so tests of long limits run in milliseconds.
        double time_scale = 1.0;
        // A burst leaves threads behind: one idle this long ends, as long as
        // more than `kept_blocking_threads` are left.
        Duration blocking_idle_limit = std::chrono::seconds(5);
        unsigned kept_blocking_threads = 4;
    };

    Runtime();
    explicit Runtime(Options options);
    // Stops the workers and waits for running blocking jobs (see shutdown).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return runtime::spawn(executor(), std::move(task));
    }

    // Runs `task` to its end from a thread outside the runtime and returns
    // its value; an exception of the task is rethrown here. For entry points
    // and tests only.
    template <class T>
    T block_on(Task<T> task) const {
        auto st = std::make_shared<detail::JoinState<T>>();
        detail::spawn_erased(executor(), detail::store_into<T>(st, std::move(task)), st);
        st->blocking_wait();
        if (auto e = st->exception()) std::rethrow_exception(e);
        if constexpr (!std::is_void_v<T>) return std::move(*st->value);
    }

    // Stops the workers (unfinished tasks are dropped) and waits at most
    // `blocking_limit` for blocking jobs still running; threads of jobs that
    // outlast it are left to finish on their own. Answers whether every job
    // ended: when not, those jobs still use whatever they captured, so the
    // caller must not destroy it (the application ends the process instead).
    // Later calls do nothing and answer the same.
    bool shutdown(Duration blocking_limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::runtime
