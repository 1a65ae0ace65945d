#include <system_error>

#include "platform/window/window_system.hpp"

namespace talvo::platform::window {

Result<std::filesystem::path> linux_process_image_path(std::uint32_t pid) {
    if (pid == 0) return IoError::other("no process has the id 0");
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return IoError::other(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return path;
}

}  // namespace talvo::platform::window
