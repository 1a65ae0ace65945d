#include "desktop_case.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

extern char** environ;

namespace talvo::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildMark = "TALVO_DESKTOP_CASE";
// Xvfb and openbox come up within a second on an idle machine; a busy
// build machine gets ample room.
constexpr auto kStartLimit = std::chrono::seconds(20);

// openbox's own rc with no key bindings: the default one takes Alt+Space
// and other chords the tests press.
constexpr const char* kOpenboxRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse>
    <context name="Frame">
      <mousebind button="A-Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
  </mouse>
</openbox_config>
)";

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// Reads the display number Xvfb writes once it is ready; empty when it
// failed (end of file) or took too long.
std::string read_display_number(int fd) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
        char c;
        if (::read(fd, &c, 1) != 1) return {};
        if (c == '\n') return number;
        number += c;
    }
}

// The window manager is up once it names its check window on the root.
bool wait_for_window_manager(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success &&
            n == 1) {
            up = true;
        }
        if (data) XFree(data);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(dpy);
    return up;
}

// Marks the running test skipped; the caller returns.
void skip(const std::string& reason) { GTEST_MESSAGE_(reason.c_str(), ::testing::TestPartResult::kSkip); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bool has_program(const std::string& program) {
    std::stringstream path(env_or("PATH", "/usr/bin:/bin"));
    std::string dir;
    while (std::getline(path, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::optional<fs::path>& log) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = log ? ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600) : ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop_process(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (!wait_process(pid, grace)) {
        ::kill(-pid, SIGKILL);
        (void)wait_process(pid, std::chrono::seconds(5));
    }
}

std::unique_ptr<PrivateDesktop> PrivateDesktop::start(const DesktopCaseOptions& options, std::string& why_not,
                                                      bool& skipped) {
    skipped = false;
    for (const char* program : {"Xvfb", "dbus-run-session"}) {
        if (!has_program(program)) {
            skipped = true;
            why_not = "no " + std::string(program) + " (scripts/setup.sh installs it)";
            return nullptr;
        }
    }
    if (options.window_manager && !has_program("openbox")) {
        skipped = true;
        why_not = "no openbox (scripts/setup.sh installs it)";
        return nullptr;
    }
    if (options.sound_server && !has_program("pulseaudio")) {
        skipped = true;
        why_not = "no pulseaudio (scripts/setup.sh installs it)";
        return nullptr;
    }
    std::string tmpl = (fs::temp_directory_path() / "talvo-desktop-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        why_not = "no temporary folder";
        return nullptr;
    }
    std::unique_ptr<PrivateDesktop> d(new PrivateDesktop);
    d->home_ = tmpl;
    const fs::path& home = d->home_;
    for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);

    int p[2];
    if (::pipe(p) != 0) {
        why_not = "no pipe";
        return nullptr;
    }
    d->xvfb_ = spawn_process(
        {"Xvfb", "-displayfd", std::to_string(p[1]), "-nolisten", "tcp", "-screen", "0", options.screen});
    ::close(p[1]);
    const std::string number = read_display_number(p[0]);
    ::close(p[0]);
    if (number.empty()) {
        skipped = true;
        why_not = "Xvfb could not start";
        return nullptr;
    }
    d->display_ = ":" + number;
    const std::string& display = d->display_;

    if (options.window_manager) {
        const fs::path rc = home / "openbox-rc.xml";
        std::ofstream(rc) << kOpenboxRc;
        std::vector<std::string> argv{"openbox", "--sm-disable"};
        if (!options.window_manager_keys) argv.insert(argv.end(), {"--config-file", rc.string()});
        // With a HOME of its own openbox reads the system's rc.
        d->wm_ = spawn_process(argv, {{"DISPLAY", display}, {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()}},
                               home / "openbox.log");
        if (!wait_for_window_manager(display)) {
            why_not = "openbox did not come up:\n" + read_text(home / "openbox.log");
            return nullptr;
        }
    }

    std::map<std::string, std::string> pulse_env;
    if (options.sound_server) {
        const fs::path socket = home / "pulse" / "native";
        fs::create_directories(home / "pulse");
        fs::create_directories(home / "pulse-state");
        pulse_env = {{"HOME", home.string()},
                     {"XDG_RUNTIME_DIR", (home / "run").string()},
                     {"PULSE_RUNTIME_PATH", (home / "pulse").string()},
                     {"PULSE_STATE_PATH", (home / "pulse-state").string()}};
        d->pulse_ = spawn_process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                                   "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "-L",
                                   "module-null-sink sink_name=speakers", "-L",
                                   "module-pipe-source source_name=microphone file=" + (home / "microphone.fifo").string() +
                                       " format=s16le rate=16000 channels=1"},
                                  pulse_env, home / "pulseaudio.log");
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!fs::exists(socket)) {
            why_not = "pulseaudio did not come up:\n" + read_text(home / "pulseaudio.log");
            return nullptr;
        }
        pulse_env = {{"PULSE_SERVER", "unix:" + socket.string()}};
    }

    d->env_ = {
        {"DISPLAY", display},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"NO_COLOR", "1"},
        {"GTK_USE_PORTAL", "0"},
        {"XDG_SESSION_TYPE", "x11"},
    };
    if (options.gdk_scale) d->env_["GDK_SCALE"] = std::to_string(*options.gdk_scale);
    d->env_.insert(pulse_env.begin(), pulse_env.end());
    return d;
}

PrivateDesktop::~PrivateDesktop() {
    stop_process(pulse_);
    stop_process(wm_);
    stop_process(xvfb_);
    // A process of the session (the accessibility bus, a web process) may
    // still be writing its last files there: tried again, never thrown.
    std::error_code gone;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(home_, gone);
        if (!gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool in_desktop_case(const DesktopCaseOptions& options) {
    if (std::getenv(kChildMark)) return true;

    std::string why_not;
    bool skipped = false;
    auto desktop = PrivateDesktop::start(options, why_not, skipped);
    if (!desktop) {
        if (skipped) skip(why_not);
        else ADD_FAILURE() << why_not;
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();

    auto env = desktop->env();
    env[kChildMark] = "1";
    const fs::path log = desktop->home() / "case.log";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const pid_t child = spawn_process(
        {"dbus-run-session", "--", self.string(), "--gtest_filter=" + name, "--gtest_color=no"}, env, log);
    const auto status = wait_process(child, options.limit);
    if (!status) {
        ADD_FAILURE() << name << " did not end within " << options.limit.count() << " s";
        stop_process(child);
    } else {
        EXPECT_EQ(*status, 0) << name << " failed on its desktop";
    }
    if (::testing::Test::HasFailure())
        std::cout << "---- " << name << " on " << desktop->display() << " ----\n" << read_text(log);
    return false;
}

}  // namespace talvo::test
