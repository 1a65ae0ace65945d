#pragma once
// A set of spawned tasks whose results are taken in the order the tasks
// finish. Dropping the set (or abort_all) aborts every task still running;
// their results are then never delivered.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace talvo::runtime {

template <class T>
    requires(!std::is_void_v<T>)
class TaskSet {
public:
    TaskSet() : TaskSet(unbounded_channel<JoinResult<T>>()) {}
    ~TaskSet() { abort_all(); }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts `task` on the runtime whose thread calls this.
    void spawn(Task<T> task) {
        const Executor* ex = detail::current_executor();
        if (!ex) detail::no_current_runtime();
        spawn(*ex, std::move(task));
    }

    void spawn(const Executor& ex, Task<T> task) {
        std::erase_if(handles_, [](const JoinHandle<void>& h) { return h.is_finished(); });
        handles_.push_back(runtime::spawn(ex, report(std::move(task), tx_, aborted_)));
        ++pending_;
    }

    // Tasks spawned whose results have not been taken yet.
    std::size_t size() const { return pending_; }
    bool empty() const { return pending_ == 0; }

    // The result of the next task to finish; none once every result has
    // been taken. A cancelled wait takes no result.
    Task<std::optional<JoinResult<T>>> join_next() {
        if (pending_ == 0) co_return std::nullopt;
        std::optional<JoinResult<T>> next = co_await rx_.recv();
        --pending_;
        co_return next;
    }

    void abort_all() {
        if (aborted_) *aborted_ = true;
        for (auto& h : handles_) h.abort();
        handles_.clear();
        pending_ = 0;
    }

private:
    explicit TaskSet(std::pair<Sender<JoinResult<T>>, Receiver<JoinResult<T>>> ch)
        : tx_(std::move(ch.first)), rx_(std::move(ch.second)) {}

    static Task<void> report(Task<T> body, Sender<JoinResult<T>> tx, std::shared_ptr<std::atomic<bool>> aborted) {
        std::optional<JoinResult<T>> out;
        try {
            out.emplace(co_await std::move(body));
        } catch (...) {
            out.emplace(*aborted ? JoinError::cancelled() : JoinError::panicked(detail::describe(std::current_exception())));
        }
        tx.try_send(*out);
    }

    Sender<JoinResult<T>> tx_;
    Receiver<JoinResult<T>> rx_;
    std::vector<JoinHandle<void>> handles_;
    std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
    std::size_t pending_ = 0;
};

}  // namespace talvo::runtime
