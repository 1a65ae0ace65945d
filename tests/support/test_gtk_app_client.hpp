#pragma once
// The tests' handle on tests/support's GTK application (see
// test_gtk_app.cpp for its commands): started with pipes on the current
// display, its lines gathered as they come.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class TestGtkApp {
public:
    // Started and shown ("ready" seen); none when it did not come up.
    static std::unique_ptr<TestGtkApp> start(const std::map<std::string, std::string>& env = {},
                                             std::chrono::milliseconds limit = std::chrono::seconds(20));
    ~TestGtkApp();

    unsigned long window_id() const { return window_id_; }
    pid_t pid() const { return pid_; }

    // Sends a command and answers its reply line ("ok", "text …"), or none.
    std::optional<std::string> command(const std::string& line,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The widget's text as the application has it.
    std::optional<std::string> text(const std::string& widget);
    // Whether GTK has taken the keyboard focus for the window. The window
    // manager names a window active before the application has handled its
    // focus, and keys sent in between are lost.
    bool active();

    struct Change {
        std::string widget;
        long long monotonic_us = 0;
        std::string text;
    };
    std::vector<Change> changes();
    // The first change (from the start) that `match` accepts.
    std::optional<Change> wait_change(const std::function<bool(const Change&)>& match,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

    static std::string escape(const std::string& text);
    static std::string unescape(const std::string& text);

private:
    TestGtkApp() = default;
    void read_lines();

    pid_t pid_ = -1;
    int to_app_ = -1;
    int from_app_ = -1;
    unsigned long window_id_ = 0;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> replies_;
    std::vector<Change> changes_;
    std::optional<unsigned long> ready_;
    bool closed_ = false;
};

}  // namespace talvo::test
