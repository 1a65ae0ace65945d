#pragma once
// A test case on a private desktop: its own Xvfb (found with -displayfd),
// optionally openbox as the window manager, a private D-Bus session
// (dbus-run-session) and temporary HOME and XDG folders. GTK can open one
// display per process only, so the case runs again in a child process of
// the test program, inside that session:
//
//   TEST(Desktop, Something) {
//       TALVO_DESKTOP_CASE(with_window_manager());
//       ... // runs in the child, on the private desktop
//   }
//
// In the parent the macro starts the desktop, runs the child, reports its
// output when it fails, stops everything it started by process id and
// returns. Where Xvfb or dbus-run-session (or openbox when asked for) is
// missing (or pulseaudio when asked for), the case is skipped with the
// reason.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

struct DesktopCaseOptions {
    bool window_manager = false;
    // openbox with its own default key bindings (Alt+Space among them)
    // rather than none.
    bool window_manager_keys = false;
    // A private PulseAudio daemon with a sink and a microphone (a pipe
    // source fed through $HOME/microphone.fifo).
    bool sound_server = false;
    std::optional<int> gdk_scale;
    std::string screen = "1280x800x24";
    // The child is ended (and the case failed) after this.
    std::chrono::seconds limit{120};
};

inline DesktopCaseOptions with_window_manager() {
    DesktopCaseOptions o;
    o.window_manager = true;
    return o;
}
inline DesktopCaseOptions with_window_manager_keys() {
    DesktopCaseOptions o;
    o.window_manager = true;
    o.window_manager_keys = true;
    return o;
}
inline DesktopCaseOptions with_sound_server() {
    DesktopCaseOptions o;
    o.sound_server = true;
    return o;
}
inline DesktopCaseOptions scaled(int scale, std::string screen) {
    DesktopCaseOptions o;
    o.gdk_scale = scale;
    o.screen = std::move(screen);
    return o;
}

// True in the child: the case's body runs. In the parent: runs the child and
// answers false.
bool in_desktop_case(const DesktopCaseOptions& options = {});

// The private desktop itself, for programs other than a test case (a
// benchmark): Xvfb, openbox and PulseAudio as asked, a temporary HOME, and
// the environment a process on it needs (run it under dbus-run-session).
// The destructor stops what it started, by process id, and removes HOME.
class PrivateDesktop {
public:
    // None, with the reason in `why_not`, where a part cannot start;
    // `skipped` tells a missing program (a reason to skip) from a failure.
    static std::unique_ptr<PrivateDesktop> start(const DesktopCaseOptions& options, std::string& why_not,
                                                 bool& skipped);
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    const std::filesystem::path& home() const { return home_; }
    const std::string& display() const { return display_; }
    // DISPLAY, HOME, the XDG folders, PULSE_SERVER where there is a daemon.
    const std::map<std::string, std::string>& env() const { return env_; }

private:
    PrivateDesktop() = default;
    std::filesystem::path home_;
    std::string display_;
    std::map<std::string, std::string> env_;
    pid_t xvfb_ = -1, wm_ = -1, pulse_ = -1;
};

#define TALVO_DESKTOP_CASE(...) \
    if (!::talvo::test::in_desktop_case(__VA_ARGS__)) return

// ---- Processes ---------------------------------------------------------------

// Starts `argv` in a process group of its own with `env` added to this
// process's environment; standard output and error go to `log` (or nowhere).
pid_t spawn_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    const std::optional<std::filesystem::path>& log = std::nullopt);
// SIGTERM to its group, then SIGKILL when it has not ended within `grace`.
void stop_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));
// The exit status, or none when it has not ended within `limit`.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit);

// Whether `program` is found along PATH.
bool has_program(const std::string& program);

}  // namespace talvo::test
