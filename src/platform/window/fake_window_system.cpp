#include "platform/window/fake_window_system.hpp"

#include <cerrno>

namespace talvo::platform::window {

Result<void> FakeWindowSystem::record(const std::string& name, const std::string& arg) {
    const std::string line = arg.empty() ? name : name + " " + arg;
    calls_.push_back(line);
    for (const std::string* key : {&line, &name}) {
        auto it = failures_.find(*key);
        if (it != failures_.end()) return IoError::other(it->second);
    }
    return {};
}

void FakeWindowSystem::add_window(WindowHandle handle, FakeWindow window) {
    std::lock_guard lock(m_);
    windows_[handle] = std::move(window);
}

void FakeWindowSystem::set_foreground(WindowHandle handle) {
    std::lock_guard lock(m_);
    foreground_ = handle;
}

void FakeWindowSystem::add_process(std::uint32_t pid, std::filesystem::path image) {
    std::lock_guard lock(m_);
    processes_[pid] = std::move(image);
}

void FakeWindowSystem::fail(std::string call, std::string text) {
    std::lock_guard lock(m_);
    failures_[std::move(call)] = std::move(text);
}

std::vector<std::string> FakeWindowSystem::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

Result<WindowHandle> FakeWindowSystem::foreground_window() {
    std::lock_guard lock(m_);
    if (auto r = record("foreground_window"); !r) return r.take_error();
    return foreground_;
}

Result<std::string> FakeWindowSystem::window_title(WindowHandle window) {
    std::lock_guard lock(m_);
    if (auto r = record("window_title", std::to_string(window)); !r) return r.take_error();
    auto it = windows_.find(window);
    if (it == windows_.end()) return IoError::other("BadWindow (invalid Window parameter)");
    return it->second.title;
}

Result<std::uint32_t> FakeWindowSystem::window_process_id(WindowHandle window) {
    std::lock_guard lock(m_);
    if (auto r = record("window_process_id", std::to_string(window)); !r) return r.take_error();
    auto it = windows_.find(window);
    if (it == windows_.end()) return IoError::other("BadWindow (invalid Window parameter)");
    return it->second.pid;
}

Result<std::filesystem::path> FakeWindowSystem::process_image_path(std::uint32_t pid) {
    std::lock_guard lock(m_);
    if (auto r = record("process_image_path", std::to_string(pid)); !r) return r.take_error();
    auto it = processes_.find(pid);
    if (it == processes_.end()) return IoError::from_errno(ESRCH);
    return it->second;
}

std::unique_ptr<shell::NativeWindow> FakeWindowSystem::native_window(WindowHandle window) {
    std::lock_guard lock(m_);
    calls_.push_back("native_window " + std::to_string(window));
    return nullptr;
}

}  // namespace talvo::platform::window
