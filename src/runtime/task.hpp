#pragma once
// Tasks on the asynchronous runtime: C++20 coroutines over Asio's awaitable,
// join handles that can be aborted and joined with a time limit, the blocking
// pool, sleeping and time limits.
//
// Only Asio's awaitable type is exposed here. Everything that instantiates
// Asio's machinery lives in runtime.cpp, so including this header stays cheap;
// include it only from code that runs on the runtime.

#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace talvo::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// Why a task produced no value: it threw (a "panic") or it was aborted.
class JoinError {
public:
    enum class Kind { Panicked, Cancelled };

    static JoinError panicked(std::string message) { return {Kind::Panicked, std::move(message)}; }
    static JoinError cancelled() { return {Kind::Cancelled, {}}; }

    Kind kind() const { return kind_; }
    bool is_panic() const { return kind_ == Kind::Panicked; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    // The panic's own message (empty for a cancelled task).
    const std::string& message() const { return message_; }
    // "task panicked with message \"...\"" or "task was cancelled".
    std::string display() const;

private:
    JoinError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

// The outcome of a joined task: its value or a JoinError.
template <class T>
class [[nodiscard]] JoinResult {
public:
    JoinResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    JoinResult(JoinError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const JoinError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, JoinError> v_;
};

template <>
class [[nodiscard]] JoinResult<void> {
public:
    JoinResult() = default;
    JoinResult(JoinError e) : e_(std::move(e)) {}

    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    const JoinError& error() const { return *e_; }

private:
    std::optional<JoinError> e_;
};

namespace detail {

// The completion record of one spawned task, shared by the task and its
// handle. The typed value lives in JoinState<T>; everything else is here so
// that Asio is instantiated once, in runtime.cpp.
class JoinCore : public std::enable_shared_from_this<JoinCore> {
public:
    JoinCore();
    virtual ~JoinCore();
    JoinCore(const JoinCore&) = delete;
    JoinCore& operator=(const JoinCore&) = delete;

    void abort();
    bool is_finished() const;
    Task<void> wait();
    Task<bool> wait_for(Duration limit);  // false when the limit passed first
    void blocking_wait();
    // After the task finished: why it has no value, if it has none.
    std::optional<JoinError> error() const;
    std::exception_ptr exception() const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

template <class T>
struct JoinState final : JoinCore {
    std::optional<T> value;
};
template <>
struct JoinState<void> final : JoinCore {};

void spawn_erased(const Executor& ex, Task<void> body, std::shared_ptr<JoinCore> core);
// Runs `job` on the blocking pool of the current runtime and waits for it.
Task<std::optional<JoinError>> run_blocking_erased(std::function<void()> job);
// True when `body` finished (without throwing) before the limit.
Task<bool> timeout_erased(Duration limit, Task<void> body);
// The text a panic carries: the exception's what(), or "unknown exception".
std::string describe(const std::exception_ptr& e);
// The executor of the runtime whose thread calls this, if any.
const Executor* current_executor();
[[noreturn]] void no_current_runtime();

template <class T>
Task<void> store_into(std::shared_ptr<JoinState<T>> st, Task<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        st->value.emplace(co_await std::move(body));
    }
}

template <class T>
Task<void> store_optional(std::optional<T>* out, Task<T> body) {
    out->emplace(co_await std::move(body));
}

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task, which runs on.
// The result is handed out once: by join(), by a join_for() that did not time
// out, or by blocking_join().
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

    bool valid() const { return st_ != nullptr; }
    // Asks the task to stop at its current or next suspension point. A task
    // that has finished already keeps its result.
    void abort() const { st_->abort(); }
    bool is_finished() const { return st_->is_finished(); }

    Task<JoinResult<T>> join() {
        auto st = st_;
        co_await st->wait();
        co_return take(*st);
    }

    // Empty when the limit passed first; the task is not stopped.
    Task<std::optional<JoinResult<T>>> join_for(Duration limit) {
        auto st = st_;
        if (!co_await st->wait_for(limit)) co_return std::nullopt;
        co_return take(*st);
    }

    // For threads outside the runtime; never call it from a runtime thread.
    JoinResult<T> blocking_join() {
        st_->blocking_wait();
        return take(*st_);
    }

private:
    static JoinResult<T> take(detail::JoinState<T>& st) {
        if (auto e = st.error()) return std::move(*e);
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            T v = std::move(*st.value);
            st.value.reset();
            return v;
        }
    }

    std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` on the runtime behind `ex`, on its own strand.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>();
    detail::spawn_erased(ex, detail::store_into<T>(st, std::move(task)), st);
    return JoinHandle<T>(std::move(st));
}

// The executor of the runtime whose thread calls this; none on any other
// thread. For a callback that another thread (a driver's, say) runs later.
inline std::optional<Executor> this_executor() {
    const Executor* ex = detail::current_executor();
    return ex ? std::optional<Executor>(*ex) : std::nullopt;
}

// Starts `task` on the runtime whose thread (worker or blocking pool) calls
// this. Calling it from any other thread is a programming error.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    const Executor* ex = detail::current_executor();
    if (!ex) detail::no_current_runtime();
    return spawn(*ex, std::move(task));
}

namespace detail {

// g++ 12 destroys an aggregate temporary (a capturing lambda, a braced
// initializer) twice when it stands anywhere in a statement that awaits:
// its captures are let go twice. Jobs and such arguments are therefore
// named first, here and at every caller.
template <class R, class F>
Task<JoinResult<R>> run_blocking_value(std::shared_ptr<F> fn) {
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> job = [fn, out] { out->emplace((*fn)()); };
    std::optional<JoinError> err = co_await run_blocking_erased(std::move(job));
    if (err) co_return JoinResult<R>(std::move(*err));
    R value = std::move(**out);
    co_return JoinResult<R>(std::move(value));
}

template <class F>
Task<JoinResult<void>> run_blocking_void(std::shared_ptr<F> fn) {
    std::function<void()> job = [fn] { (*fn)(); };
    std::optional<JoinError> err = co_await run_blocking_erased(std::move(job));
    if (err) co_return JoinResult<void>(std::move(*err));
    co_return JoinResult<void>();
}

}  // namespace detail

// Runs a blocking function on the runtime's blocking pool and waits for its
// result. A throwing function arrives as a panicked JoinError. Cancelling the
// waiting task does not stop the function; its result is then dropped.
template <class F>
auto spawn_blocking(F f) -> Task<JoinResult<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    auto fn = std::make_shared<F>(std::move(f));
    if constexpr (std::is_void_v<R>) {
        return detail::run_blocking_void(std::move(fn));
    } else {
        return detail::run_blocking_value<R>(std::move(fn));
    }
}

// `d` multiplied by the time scale of the runtime whose thread (worker or
// blocking pool) calls this; unchanged on any other thread. For limits that
// a blocking job waits out itself.
Duration scaled_here(Duration d);

// Sleeps for `d`, scaled by the runtime's time scale.
Task<void> sleep(Duration d);

// The time scale of the runtime behind `ex` (1 for any other executor), for
// limits kept outside the runtime's timers (a wait on the blocking pool).
double time_scale(const Executor& ex);

// Runs `body` with a time limit (scaled by the runtime's time scale). Empty
// when the limit passed first; `body` is then cancelled. A value that `body`
// produced while being cancelled is still returned, so nothing received from
// a channel is lost.
template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> timeout(Duration limit, Task<T> body) {
    std::optional<T> out;
    bool done = co_await detail::timeout_erased(limit, detail::store_optional<T>(&out, std::move(body)));
    if (!done) co_return std::nullopt;
    co_return std::move(out);
}

// As above for a task without a value: true when it finished in time.
inline Task<bool> timeout(Duration limit, Task<void> body) {
    return detail::timeout_erased(limit, std::move(body));
}

}  // namespace talvo::runtime
