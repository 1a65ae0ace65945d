#pragma once
// The desktop shell in a test (inside a desktop case, see
// tests/support/desktop_case.hpp): its windows show a test page served
// through the scheme, or the real front end; the page's calls reach a
// recording command handler; a scenario runs on a thread of its own while
// the application runs on the main thread, and ends it when it returns.
//
// The test page posts "hello" at start, claiming to be "main" in its
// arguments, and reports the answer as {"tag": "hello", "answer": ...}. It
// forwards every event it receives as a call "event" {event, payload}, and
// acts on two events addressed to it by label:
//   "test:call"     {window, tag, cmd, args}: calls cmd and reports the answer
//   "test:on-press" {window, tag, cmd, args}: calls cmd on the next mouse press
//   "test:media"    {window, tag, constraints}: asks getUserMedia; reports
//                   "granted" or the error's name
//   "test:navigate" {window, url}: goes to url
//   "test:link"     {window, tag, url}: covers the page with a link that opens
//                   url in a new window, then reports
//   "test:store"    {window, key, value}: stores the value in local storage
// A value another page stores reaches it as a call "storage" {key, value}.
// The page is transparent but for an opaque square of kTestPageMark in its
// bottom-right corner, 8 by 8 pixels.
// An inline script the page adds at run time is refused by the policy; the
// page reports the refusal as a call "csp" {directive}.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "platform/opener/fake_opener.hpp"
#include "platform/shell/desktop_shell.hpp"

namespace talvo::test {

struct PageCall {
    std::string window;  // as the shell attributes it
    std::string cmd;
    json::Value args;
};

// The windows of a test: hidden, transparent and undecorated like the
// application's own unless changed.
platform::shell::WindowDefinition test_window(std::string label, double width = 300, double height = 200);

class DesktopHarness {
public:
    // `real_front_end`: the embedded front end instead of the test page.
    explicit DesktopHarness(platform::shell::Context context, bool real_front_end = false);

    // Runs the application here until the scenario returns (or ends it);
    // answers the exit status.
    int run(const std::function<void(platform::shell::Shell&)>& scenario);

    // The application's event loop has ended (on its own or by the scenario).
    bool ended() const { return ended_; }

    std::vector<PageCall> calls();
    // The first call (from now or before) that `match` accepts.
    std::optional<PageCall> wait_call(const std::function<bool(const PageCall&)>& match,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
    // At least `count` calls (from now or before) that `match` accepts.
    bool wait_calls(const std::function<bool(const PageCall&)>& match, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The report a page made with this tag.
    std::optional<json::Value> wait_report(const std::string& window, const std::string& tag,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Each window in `labels` has said hello.
    bool wait_pages(const std::vector<std::string>& labels, std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Makes `window`'s page call `cmd` and waits for its answer text's value.
    std::optional<json::Value> page_call(platform::shell::Shell& shell, const std::string& window,
                                         const std::string& cmd, const std::string& args_json = "{}");

    platform::shell::DesktopOptions& options() { return options_; }
    // Where addresses off the scheme went.
    platform::opener::FakeOpener& opener() { return *opener_; }

private:
    platform::shell::Context context_;
    platform::shell::DesktopOptions options_;
    std::shared_ptr<platform::opener::FakeOpener> opener_ = std::make_shared<platform::opener::FakeOpener>();
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<PageCall> calls_;
    int next_tag_ = 0;
    // The shell's own account of its pages, for a page that never says hello.
    std::unique_ptr<log::ScopedCapture> shell_log_ = std::make_unique<log::ScopedCapture>();
    std::atomic<bool> ended_{false};
};

inline constexpr std::uint32_t kTestPageMark = 0x336699;

// The test page's HTML.
std::string test_page_html();

}  // namespace talvo::test
