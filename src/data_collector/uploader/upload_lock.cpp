#include "data_collector/uploader/upload_lock.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>

namespace talvo::data_collector {
namespace {

// Counts one waiter for as long as it lives, a wait that is cancelled
// included.
class Waiting {
public:
    explicit Waiting(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Waiting() { --n_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::atomic<int>& n_;
};

}  // namespace

runtime::Task<UploadLock::Guard> UploadLock::lock() {
    std::optional<Waiting> waiting(std::in_place, waiting_);
    auto guard = co_await mutex_.lock();
    waiting.reset();
    co_return guard;
}

UploadLock::Guard UploadLock::blocking_lock() {
    const Waiting waiting(waiting_);
    return mutex_.blocking_lock();
}

UploadLock& upload_lock() {
    static UploadLock lock;
    return lock;
}

}  // namespace talvo::data_collector
