#include "data_collector/uploader/upload_lock.hpp"

namespace talvo::data_collector {

UploadLock& upload_lock() {
    static UploadLock lock;
    return lock;
}

}  // namespace talvo::data_collector
