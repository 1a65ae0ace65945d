#pragma once
// A scriptable window system for tests. It records every call in order as a
// line ("foreground_window", "window_title 7", "window_process_id 7",
// "process_image_path 42", "native_window 7") and fails a
// call on request, by its name alone ("window_title") or with its argument
// ("window_title 7").

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/window/window_system.hpp"

namespace talvo::platform::window {

class FakeWindowSystem final : public WindowSystem {
public:
    struct FakeWindow {
        std::string title;
        std::uint32_t pid = 0;
    };

    // ---- Script ----
    void add_window(WindowHandle handle, FakeWindow window);
    void set_foreground(WindowHandle handle);
    void add_process(std::uint32_t pid, std::filesystem::path image);
    void fail(std::string call, std::string text = "scripted failure");

    // ---- Observe ----
    std::vector<std::string> calls() const;

    // ---- WindowSystem ----
    Result<WindowHandle> foreground_window() override;
    Result<std::string> window_title(WindowHandle window) override;
    Result<std::uint32_t> window_process_id(WindowHandle window) override;
    Result<std::filesystem::path> process_image_path(std::uint32_t pid) override;
    std::unique_ptr<shell::NativeWindow> native_window(WindowHandle window) override;

private:
    // Records "name arg" and answers the scripted failure, if any. Call with
    // the lock held.
    Result<void> record(const std::string& name, const std::string& arg = {});

    mutable std::mutex m_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> failures_;
    std::map<WindowHandle, FakeWindow> windows_;
    std::map<std::uint32_t, std::filesystem::path> processes_;
    WindowHandle foreground_ = 0;
};

}  // namespace talvo::platform::window
