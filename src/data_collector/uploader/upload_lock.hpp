#pragma once
// One upload run at a time in the whole process. Background runs and the
// manual sync hold it from their first pass to their end, and clearing the
// collected data holds it while it resets the counters, so a pass never
// sends a record twice nor saves counters over a clear. A run that waited
// reads the bookkeeping afresh once it holds the lock.

#include "runtime/sync.hpp"

namespace talvo::data_collector {

struct UploadTurn {};
using UploadLock = runtime::AsyncMutex<UploadTurn>;

// co_await upload_lock().lock() in tasks; blocking_lock() off the runtime's
// worker threads (the blocking pool).
UploadLock& upload_lock();

}  // namespace talvo::data_collector
