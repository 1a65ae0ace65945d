#pragma once
// One upload run at a time in the whole process. Background runs and the
// manual sync hold it from before they read the settings to their end, and
// clearing the collected data holds it while it resets the counters, so a
// pass never sends a record twice nor saves counters over a clear. A run
// that waited reads the settings and the bookkeeping afresh once it holds
// the lock.

#include <atomic>

#include "runtime/sync.hpp"

namespace talvo::data_collector {

struct UploadTurn {};

class UploadLock {
public:
    using Guard = runtime::AsyncMutex<UploadTurn>::Guard;

    // In tasks.
    runtime::Task<Guard> lock();
    // Off the runtime's worker threads (the blocking pool).
    Guard blocking_lock();

    // How many are waiting for their turn (tests wait for a run to queue).
    int waiting() const { return waiting_.load(); }

private:
    runtime::AsyncMutex<UploadTurn> mutex_;
    std::atomic<int> waiting_{0};
};

UploadLock& upload_lock();

}  // namespace talvo::data_collector
