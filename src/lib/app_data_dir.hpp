#pragma once
// APP_DATA_DIR: the application-data folder for code that has no access to
// the application state (the Feishu tool lookup, the embedded terminal). The
// setup step sets it once; a second set keeps the first value.

#include <filesystem>
#include <mutex>
#include <optional>

namespace talvo {

class AppDataDirCell {
public:
    // False, and nothing changes, when a folder is set already.
    bool set(std::filesystem::path dir) {
        std::lock_guard lock(m_);
        if (dir_) return false;
        dir_ = std::move(dir);
        return true;
    }
    std::optional<std::filesystem::path> get() const {
        std::lock_guard lock(m_);
        return dir_;
    }

private:
    mutable std::mutex m_;
    std::optional<std::filesystem::path> dir_;
};

inline AppDataDirCell APP_DATA_DIR;

}  // namespace talvo
