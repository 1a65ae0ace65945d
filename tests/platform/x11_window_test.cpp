// The X11 window system against a private Xvfb server. The test plays the
// other applications (a window with its title and process) and the window
// manager (the active-window property on the root).
// Where Xvfb cannot start, the X11 tests are skipped with the reason.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "base/logging.hpp"
#include "platform/window/window_system.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvo::platform::window {
namespace {

namespace fs = std::filesystem;

// Starts `argv` with its output discarded; descriptors without close-on-exec stay open.
pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        ::close(p[1]);
        // Xvfb writes its display number when it is ready; nothing (EOF) when it failed.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{p[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (::read(p[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(p[0]);
        if (number.empty()) {
            stop(xvfb_);
            xvfb_ = -1;
            GTEST_SKIP() << "Xvfb could not start (is the xvfb package installed? scripts/setup.sh installs it)";
        }
        display_name_ = ":" + number;
        client_ = XOpenDisplay(display_name_.c_str());
        ASSERT_NE(client_, nullptr);
        auto ws = make_x11_window_system(display_name_);
        ASSERT_TRUE(ws.ok()) << ws.error().display();
        ws_ = std::move(*ws);
    }

    void TearDown() override {
        ws_.reset();
        if (client_) XCloseDisplay(client_);
        stop(sleeper_);
        stop(xvfb_);
    }

    Atom atom(const char* name) { return XInternAtom(client_, name, False); }
    Window root() { return DefaultRootWindow(client_); }

    Window make_window() {
        const Window w = XCreateSimpleWindow(client_, root(), 10, 10, 100, 50, 0, 0, 0);
        XSync(client_, False);
        return w;
    }
    void set_text(Window w, Atom name, Atom type, std::string_view text) {
        XChangeProperty(client_, w, name, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(client_, False);
    }
    void set_long(Window w, Atom name, Atom type, long value) {
        XChangeProperty(client_, w, name, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(client_, False);
    }
    // What a window manager does when the window takes the focus.
    void activate(Window w) { set_long(root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, static_cast<long>(w)); }

    std::optional<long> read_long(Window w, Atom name) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(client_, w, name, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
        std::optional<long> v;
        if (data && n == 1 && format == 32) v = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return v;
    }

    static std::string host() {
        char name[HOST_NAME_MAX + 1] = {};
        ::gethostname(name, sizeof name - 1);
        return name;
    }

    pid_t xvfb_ = -1;
    pid_t sleeper_ = -1;
    std::string display_name_;
    Display* client_ = nullptr;
    std::unique_ptr<WindowSystem> ws_;
};

TEST_F(X11Test, TheActiveWindowsTitleAndProcessImageAreRead) {
    sleeper_ = spawn({"/bin/sleep", "60"});
    ASSERT_GT(sleeper_, 0);
    const Window w = make_window();
    set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), "Résumé — 编辑器");
    set_text(w, XA_WM_NAME, XA_STRING, "ignored when the EWMH name exists");
    set_long(w, atom("_NET_WM_PID"), XA_CARDINAL, sleeper_);
    set_text(w, XA_WM_CLIENT_MACHINE, XA_STRING, host());
    activate(w);

    auto fg = ws_->foreground_window();
    ASSERT_TRUE(fg.ok()) << fg.error().display();
    ASSERT_EQ(*fg, w);
    EXPECT_EQ(*ws_->window_title(w), "Résumé — 编辑器");
    ASSERT_EQ(*ws_->window_process_id(w), static_cast<std::uint32_t>(sleeper_));
    // /proc needs a moment after the fork to show the new program.
    std::filesystem::path image;
    for (int i = 0; i < 100 && image != fs::canonical("/bin/sleep"); ++i) {
        if (auto p = ws_->process_image_path(sleeper_)) image = *p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(image, fs::canonical("/bin/sleep"));

    const auto ctx = context::capture_foreground_context(*ws_, *fg, false, nullptr);
    EXPECT_EQ(ctx, (ForegroundContext{"sleep", "Résumé — 编辑器", std::nullopt}));
}

TEST_F(X11Test, OlderNamesAndMissingPropertiesAnswerTheirEmptyValues) {
    EXPECT_EQ(*ws_->foreground_window(), 0u);  // no window manager has said

    const Window latin1 = make_window();
    set_text(latin1, XA_WM_NAME, XA_STRING, "caf\xe9");
    EXPECT_EQ(*ws_->window_title(latin1), "café");

    const Window bare = make_window();
    EXPECT_EQ(*ws_->window_title(bare), "");
    EXPECT_EQ(*ws_->window_process_id(bare), 0u);

    // A process id from another machine names no process here.
    const Window remote = make_window();
    set_long(remote, atom("_NET_WM_PID"), XA_CARDINAL, ::getpid());
    set_text(remote, XA_WM_CLIENT_MACHINE, XA_STRING, "some-other-host.example");
    EXPECT_EQ(*ws_->window_process_id(remote), 0u);
}

TEST_F(X11Test, AWindowThatIsGoneIsAnErrorNotTheEndOfTheProcess) {
    const Window w = make_window();
    activate(w);
    XDestroyWindow(client_, w);
    XSync(client_, False);

    EXPECT_FALSE(ws_->window_title(w).ok());
    EXPECT_FALSE(ws_->window_process_id(w).ok());
    EXPECT_FALSE(ws_->native_window(w)->set_no_activate(true).ok());
    EXPECT_EQ(context::capture_foreground_context(*ws_, w, false, nullptr), ForegroundContext{});
    // The connection still works afterwards.
    EXPECT_EQ(*ws_->foreground_window(), w);
}

TEST_F(X11Test, NativeOperationsSetTheInputHintMapWithoutFocusAndAskForActivation) {
    const Window w = make_window();
    auto native = ws_->native_window(w);
    ASSERT_NE(native, nullptr);

    auto input_hint = [&]() -> std::optional<bool> {
        XWMHints* h = XGetWMHints(client_, w);
        std::optional<bool> v;
        if (h && (h->flags & InputHint)) v = h->input != False;
        if (h) XFree(h);
        return v;
    };
    ASSERT_TRUE(native->set_no_activate(true).ok());
    EXPECT_EQ(input_hint(), false);
    ASSERT_TRUE(native->set_no_activate(false).ok());
    EXPECT_EQ(input_hint(), true);

    auto map_state = [&] {
        XWindowAttributes a;
        XGetWindowAttributes(client_, w, &a);
        return a.map_state;
    };
    ASSERT_TRUE(native->show_no_activate().ok());
    EXPECT_NE(map_state(), IsUnmapped);
    EXPECT_EQ(read_long(w, atom("_NET_WM_USER_TIME")), 0);
    ASSERT_TRUE(native->hide().ok());
    EXPECT_EQ(map_state(), IsUnmapped);

    // The window manager hears the activation request on the root window.
    XSelectInput(client_, root(), SubstructureNotifyMask);
    XSync(client_, False);
    ASSERT_TRUE(native->bring_to_front().ok());
    XEvent e{};
    bool heard = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        while (XCheckTypedEvent(client_, ClientMessage, &e)) {
            if (e.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) heard = true;
            if (heard) break;
        }
        if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(heard);
    EXPECT_EQ(e.xclient.window, w);
    EXPECT_EQ(e.xclient.data.l[0], 2);  // asked for by the user's own action
}

TEST(WindowSystemWithoutDisplay, AnswersNothingThereLogsWhyAndStillFindsProcesses) {
    const char* old = std::getenv("DISPLAY");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("DISPLAY");
    log::ScopedCapture capture;
    auto ws = make_window_system();
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);

    EXPECT_EQ(*ws->foreground_window(), 0u);
    EXPECT_EQ(ws->native_window(1), nullptr);
    EXPECT_EQ(*ws->process_image_path(::getpid()), fs::read_symlink("/proc/self/exe"));
    EXPECT_FALSE(ws->process_image_path(0).ok());

    bool said = false;
    for (const auto& r : capture.records()) {
        if (r.message == "No X display (DISPLAY is not set): window functions do nothing") said = true;
    }
    EXPECT_TRUE(said);
    EXPECT_FALSE(make_x11_window_system(":987").ok());
}

}  // namespace
}  // namespace talvo::platform::window
