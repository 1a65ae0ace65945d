#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime/asio_detail.hpp"

namespace talvo::runtime {

std::string JoinError::display() const {
    if (kind_ == Kind::Cancelled) return "task was cancelled";
    return "task panicked with message \"" + message_ + "\"";
}

namespace detail {
namespace {

thread_local const Executor* t_current = nullptr;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Runs blocking jobs, one thread per running job: a new thread starts whenever
// every existing one is busy, up to a cap. Threads stay for later jobs, a few
// for good; the others end once idle for a while, so a burst of calls does
// not leave hundreds of threads behind.
class BlockingPool {
public:
    BlockingPool(unsigned max_threads, unsigned kept, Duration idle_limit, Executor runtime_ex)
        : s_(std::make_shared<Shared>(max_threads, kept, idle_limit, std::move(runtime_ex))) {}

    void post(std::function<void()> job) {
        std::lock_guard lock(s_->m);
        s_->jobs.push_back(std::move(job));
        if (s_->jobs.size() > s_->idle && s_->live < s_->max_threads && !s_->stopping) {
            ++s_->live;
            s_->threads.emplace_back(&BlockingPool::work, s_);
        }
        s_->wake.notify_one();
    }

    // True when every running job ended within `limit`. Otherwise the
    // threads are left to finish on their own, and `keep_alive` (what their
    // jobs' completions post into) lives until the last of them ends.
    bool shutdown(Duration limit, std::shared_ptr<void> keep_alive) {
        std::vector<std::thread> threads;
        bool all_done;
        {
            std::unique_lock lock(s_->m);
            s_->stopping = true;
            s_->jobs.clear();  // jobs not yet started are dropped
            s_->wake.notify_all();
            all_done = s_->ended.wait_for(lock, limit, [&] { return s_->live == 0; });
            threads.swap(s_->threads);
            if (!all_done) s_->keep_alive = std::move(keep_alive);
        }
        for (auto& t : threads) {
            if (all_done) {
                t.join();
            } else {
                t.detach();  // each thread keeps the shared state alive
            }
        }
        return all_done;
    }

private:
    struct Shared {
        Shared(unsigned max, unsigned kept_threads, Duration idle, Executor ex)
            : max_threads(max), kept(kept_threads), idle_limit(idle), runtime_ex(std::move(ex)) {}
        std::mutex m;
        std::condition_variable wake, ended;
        std::deque<std::function<void()>> jobs;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
        unsigned live = 0;
        const unsigned max_threads;
        const unsigned kept;
        const Duration idle_limit;
        bool stopping = false;
        const Executor runtime_ex;
        std::shared_ptr<void> keep_alive;
    };

    static void work(std::shared_ptr<Shared> s) {
        name_thread("talvo-blocking");
        t_current = &s->runtime_ex;
        std::unique_lock lock(s->m);
        for (;;) {
            ++s->idle;
            const bool woken = s->wake.wait_for(lock, s->idle_limit, [&] { return !s->jobs.empty() || s->stopping; });
            --s->idle;
            if (!woken) {
                if (s->live <= s->kept) continue;
                retire(*s);
                break;
            }
            if (s->jobs.empty()) break;  // stopping, nothing left to do
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        --s->live;
        s->ended.notify_all();
        // The last thread out releases what late completions needed; it may
        // end the io_context here, so not under the lock.
        std::shared_ptr<void> release = s->live == 0 ? std::move(s->keep_alive) : nullptr;
        lock.unlock();
    }

    // An idle thread above the kept count leaves the pool: its handle is
    // let go, as nothing waits for it; it holds the shared state itself.
    static void retire(Shared& s) {
        const auto self = std::find_if(s.threads.begin(), s.threads.end(),
                                       [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self == s.threads.end()) return;
        self->detach();
        s.threads.erase(self);
    }

    std::shared_ptr<Shared> s_;
};

// Attached to the runtime's io_context, so that code holding any executor of
// the runtime (a task's strand included) finds the runtime's parts.
class RuntimeService : public asio::execution_context::service {
public:
    using key_type = RuntimeService;
    static asio::execution_context::id id;

    explicit RuntimeService(asio::execution_context& ctx) : service(ctx) {}

    // Filled in by the runtime before its workers start, never changed.
    std::optional<Executor> base;
    double time_scale = 1.0;
    std::shared_ptr<BlockingPool> pool;

private:
    void shutdown() override {}
};

asio::execution_context::id RuntimeService::id;

RuntimeService* service_of(const Executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<RuntimeService>(ctx)) return nullptr;
    return &asio::use_service<RuntimeService>(ctx);
}

}  // namespace

Duration scaled(const Executor& ex, Duration d) {
    RuntimeService* svc = service_of(ex);
    if (!svc || svc->time_scale == 1.0) return d;
    return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * svc->time_scale));
}

const Executor* current_executor() { return t_current; }

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void no_current_runtime() {
    std::fputs("talvo: runtime::spawn called outside the runtime\n", stderr);
    std::abort();
}

struct JoinCore::Impl {
    std::atomic<bool> finished{false};
    std::atomic<bool> abort_requested{false};
    mutable std::mutex m;
    std::exception_ptr exception;
    std::optional<JoinError> error;
    Latch done;
    // Used only on the task's strand, so that an abort never races the task.
    asio::cancellation_signal signal;
    std::optional<Executor> strand;
};

JoinCore::JoinCore() : impl(std::make_unique<Impl>()) {}
JoinCore::~JoinCore() = default;

void JoinCore::abort() {
    impl->abort_requested = true;
    if (!impl->strand) return;
    // The handle, and with it this record, may go away right after.
    asio::post(*impl->strand, [self = shared_from_this()] {
        if (!self->impl->finished) self->impl->signal.emit(asio::cancellation_type::terminal);
    });
}

bool JoinCore::is_finished() const { return impl->finished; }

Task<void> JoinCore::wait() { co_await impl->done.wait(); }

Task<bool> JoinCore::wait_for(Duration limit) {
    co_return co_await timeout_erased(limit, impl->done.wait());
}

void JoinCore::blocking_wait() { impl->done.blocking_wait(); }

std::optional<JoinError> JoinCore::error() const {
    std::lock_guard lock(impl->m);
    return impl->error;
}

std::exception_ptr JoinCore::exception() const {
    std::lock_guard lock(impl->m);
    return impl->exception;
}

namespace {

// A task's strand, over the io_context's own executor where there is one:
// a strand over a type-erased executor allocates each time it asks that
// executor whether it may block, which is at every wake-up of the task.
Executor task_strand(const Executor& base) {
    if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(base);
}

}  // namespace

void spawn_erased(const Executor& ex, Task<void> body, std::shared_ptr<JoinCore> core) {
    RuntimeService* svc = service_of(ex);
    // A task spawned from inside another gets a strand of its own rather than
    // one nested in its parent's, so the two run in parallel.
    Executor strand = task_strand(svc && svc->base ? *svc->base : ex);
    core->impl->strand.emplace(strand);
    auto on_done = [core](std::exception_ptr e) {
        JoinCore::Impl& i = *core->impl;
        {
            std::lock_guard lock(i.m);
            i.exception = e;
            if (e) {
                i.error = i.abort_requested ? JoinError::cancelled() : JoinError::panicked(describe(e));
            }
        }
        i.finished = true;
        i.done.set();
        // Asio's cancellation handler lives in `signal` and is still in use
        // while the coroutine unwinds; keep the record until the strand is
        // past that.
        asio::post(*i.strand, [core] {});
    };
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(core->impl->signal.slot(),
                                                asio::bind_executor(strand, std::move(on_done))));
}

Task<std::optional<JoinError>> run_blocking_erased(std::function<void()> job) {
    auto ex = co_await asio::this_coro::executor;
    RuntimeService* svc = service_of(ex);
    if (!svc || !svc->pool) no_current_runtime();
    struct Outcome {
        Latch done;
        std::optional<JoinError> error;
    };
    auto out = std::make_shared<Outcome>();
    svc->pool->post([out, job = std::move(job)] {
        try {
            job();
        } catch (...) {
            out->error = JoinError::panicked(describe(std::current_exception()));
        }
        out->done.set();
    });
    co_await out->done.wait();
    co_return out->error;
}

Task<bool> timeout_erased(Duration limit, Task<void> body) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, scaled(ex, limit));
    auto [order, body_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!body_error) co_return true;  // finished, even when it raced the limit
    if (order[0] == 0) std::rethrow_exception(body_error);
    // The body was cancelled: by the limit, or because this task itself is
    // being cancelled, which the timer then reports too.
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return false;
}

}  // namespace detail

Duration scaled_here(Duration d) {
    const Executor* ex = detail::current_executor();
    return ex ? detail::scaled(*ex, d) : d;
}

double time_scale(const Executor& ex) {
    const detail::RuntimeService* svc = detail::service_of(ex);
    return svc ? svc->time_scale : 1.0;
}

Task<void> sleep(Duration d) {
    auto ex = co_await detail::asio::this_coro::executor;
    detail::asio::steady_timer timer(ex, detail::scaled(ex, d));
    co_await timer.async_wait(detail::asio::use_awaitable);
}

struct Runtime::Impl {
    explicit Impl(const Options& o)
        : threads(o.worker_threads ? o.worker_threads : std::max(2u, std::thread::hardware_concurrency())),
          ioc(std::make_shared<detail::asio::io_context>(static_cast<int>(threads))),
          ex(ioc->get_executor()),
          work(ioc->get_executor()) {
        pool = std::make_shared<detail::BlockingPool>(std::max(1u, o.max_blocking_threads), o.kept_blocking_threads,
                                                      o.blocking_idle_limit, ex);
        auto& svc = detail::asio::use_service<detail::RuntimeService>(*ioc);
        svc.base = ex;
        svc.time_scale = o.time_scale;
        svc.pool = pool;
        for (unsigned n = 0; n < threads; ++n) {
            workers.emplace_back([this] {
                detail::name_thread("talvo-worker");
                detail::t_current = &ex;
                ioc->run();
            });
        }
    }

    const unsigned threads;
    // Shared with blocking jobs that outlive the runtime: their completions
    // post into it, stopped but still alive.
    std::shared_ptr<detail::asio::io_context> ioc;
    const Executor ex;
    detail::asio::executor_work_guard<detail::asio::io_context::executor_type> work;
    std::vector<std::thread> workers;
    std::shared_ptr<detail::BlockingPool> pool;
    std::mutex m;
    bool shut = false;
    bool clean = true;
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { shutdown(std::chrono::hours(24 * 365)); }

Executor Runtime::executor() const { return impl_->ex; }

bool Runtime::shutdown(Duration blocking_limit) {
    std::lock_guard lock(impl_->m);
    if (impl_->shut) return impl_->clean;
    impl_->shut = true;
    impl_->work.reset();
    impl_->ioc->stop();
    for (auto& t : impl_->workers) t.join();
    impl_->clean = impl_->pool->shutdown(blocking_limit, impl_->ioc);
    return impl_->clean;
}

}  // namespace talvo::runtime
