// The window system on X11: EWMH properties for the active window, its title
// and its process, and ICCCM / EWMH requests for the native operations on our
// own windows.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logging.hpp"
#include "platform/window/window_system.hpp"

namespace talvo::platform::window {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::window";

// A property read is capped; titles longer than this are cut (far beyond
// what any prompt keeps).
constexpr long kMaxPropertyLongs = 256 * 1024;  // 1 MiB of 8-bit data
// _NET_ACTIVE_WINDOW's source indication for a request the user's own
// action caused (the chat window's message field was clicked).
constexpr long kSourceUserAction = 2;

// ---- Error trapping ---------------------------------------------------------
// Xlib reports request errors through one process-wide handler whose default
// ends the process. Around each of our operations a handler is installed that
// notes errors of our connection and hands any other connection's errors to
// the handler that was there before.

std::mutex g_trap_mutex;
std::atomic<Display*> g_trap_display{nullptr};
int g_trap_code = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(Display* d, XErrorEvent* e) {
    if (d == g_trap_display.load()) {
        if (g_trap_code == 0) g_trap_code = e->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(d, e) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : lock_(g_trap_mutex), d_(d) {
        XSync(d_, False);  // earlier requests' errors are not ours to report
        g_trap_code = 0;
        g_trap_display = d_;
        g_previous_handler = XSetErrorHandler(trap_handler);
    }
    ~ErrorTrap() {
        XSetErrorHandler(g_previous_handler);
        g_trap_display = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to have handled every request so far; the first
    // error among them, if any.
    Result<void> check() {
        XSync(d_, False);
        if (g_trap_code == 0) return {};
        char text[256] = {};
        XGetErrorText(d_, g_trap_code, text, sizeof text);
        g_trap_code = 0;
        return IoError::other(std::string("X error: ") + text);
    }

private:
    std::lock_guard<std::mutex> lock_;
    Display* d_;
};

// ---- The connection ---------------------------------------------------------

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;             // 8-bit data as is
    std::vector<unsigned long> values;  // 32-bit data
};

class Connection {
public:
    explicit Connection(Display* d) : d_(d) {}
    ~Connection() { XCloseDisplay(d_); }

    Display* display() const { return d_; }
    Window root() const { return DefaultRootWindow(d_); }
    std::mutex& mutex() { return m_; }

    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    // The property, or none when the window does not have it (or has it
    // with another type than `type`, when one is asked for).
    std::optional<Property> property(Window w, Atom name, Atom type = AnyPropertyType, bool remove = false) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc = XGetWindowProperty(d_, w, name, 0, kMaxPropertyLongs, remove ? True : False, type, &actual,
                                          &format, &count, &after, &data);
        if (rc != Success || actual == None || (type != AnyPropertyType && actual != type)) {
            if (data) XFree(data);
            return std::nullopt;
        }
        Property p;
        p.type = actual;
        p.format = format;
        if (data) {
            if (format == 8) {
                p.bytes.assign(reinterpret_cast<const char*>(data), count);
            } else if (format == 32) {
                // Xlib hands 32-bit items over as longs.
                const auto* longs = reinterpret_cast<const unsigned long*>(data);
                p.values.assign(longs, longs + count);
            }
            XFree(data);
        }
        return p;
    }

private:
    Display* d_;
    std::mutex m_;
};

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string local_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// ---- Native operations ------------------------------------------------------

class X11NativeWindow final : public shell::NativeWindow {
public:
    X11NativeWindow(std::shared_ptr<Connection> c, Window w) : c_(std::move(c)), w_(w) {}

    Result<void> show_no_activate() override {
        return run([&](Display* d) {
            // A user time of 0 asks the window manager not to focus the window as it maps.
            const long zero = 0;
            XChangeProperty(d, w_, c_->atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&zero), 1);
            XMapWindow(d, w_);
        });
    }

    Result<void> hide() override {
        return run([&](Display* d) { XWithdrawWindow(d, w_, DefaultScreen(d)); });
    }

    Result<void> set_no_activate(bool on) override {
        // ICCCM's input hint: a window that declines input is never given the focus.
        return run([&](Display* d) {
            XWMHints* hints = XGetWMHints(d, w_);
            XWMHints fresh{};
            XWMHints* h = hints ? hints : &fresh;
            h->flags |= InputHint;
            h->input = on ? False : True;
            XSetWMHints(d, w_, h);
            if (hints) XFree(hints);
        });
    }

    Result<void> bring_to_front() override {
        return run([&](Display* d) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w_;
            e.xclient.message_type = c_->atom("_NET_ACTIVE_WINDOW");
            e.xclient.format = 32;
            e.xclient.data.l[0] = kSourceUserAction;
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, c_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XRaiseWindow(d, w_);
        });
    }

private:
    template <class F>
    Result<void> run(F requests) {
        std::lock_guard lock(c_->mutex());
        ErrorTrap trap(c_->display());
        requests(c_->display());
        return trap.check();
    }

    std::shared_ptr<Connection> c_;
    Window w_;
};

// ---- The window system ------------------------------------------------------

class X11WindowSystem final : public WindowSystem {
public:
    explicit X11WindowSystem(Display* d) : c_(std::make_shared<Connection>(d)) {}

    Result<WindowHandle> foreground_window() override {
        std::lock_guard lock(c_->mutex());
        ErrorTrap trap(c_->display());
        auto p = c_->property(c_->root(), c_->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        if (auto r = trap.check(); !r) return r.take_error();
        if (!p || p->values.empty()) return WindowHandle{0};
        return WindowHandle{p->values[0]};
    }

    Result<std::string> window_title(WindowHandle window) override {
        std::lock_guard lock(c_->mutex());
        ErrorTrap trap(c_->display());
        const Window w = static_cast<Window>(window);
        const Atom utf8 = c_->atom("UTF8_STRING");
        std::string title;
        if (auto p = c_->property(w, c_->atom("_NET_WM_NAME"), utf8)) {
            title = std::move(p->bytes);
        } else if (auto old = c_->property(w, XA_WM_NAME)) {
            // The ICCCM name: Latin-1 as STRING; other encodings are not read.
            if (old->type == XA_STRING) title = latin1_to_utf8(old->bytes);
            else if (old->type == utf8) title = std::move(old->bytes);
        }
        if (auto r = trap.check(); !r) return r.take_error();
        return title;
    }

    Result<std::uint32_t> window_process_id(WindowHandle window) override {
        std::lock_guard lock(c_->mutex());
        ErrorTrap trap(c_->display());
        const Window w = static_cast<Window>(window);
        auto pid = c_->property(w, c_->atom("_NET_WM_PID"), XA_CARDINAL);
        auto machine = c_->property(w, XA_WM_CLIENT_MACHINE, XA_STRING);
        if (auto r = trap.check(); !r) return r.take_error();
        if (!pid || pid->values.empty()) return std::uint32_t{0};
        // The id names a process on the client's own machine only.
        if (machine && !machine->bytes.empty() && machine->bytes != local_host_name()) return std::uint32_t{0};
        return static_cast<std::uint32_t>(pid->values[0]);
    }

    Result<std::filesystem::path> process_image_path(std::uint32_t pid) override {
        return linux_process_image_path(pid);
    }

    std::unique_ptr<shell::NativeWindow> native_window(WindowHandle window) override {
        return std::make_unique<X11NativeWindow>(c_, static_cast<Window>(window));
    }

private:
    std::shared_ptr<Connection> c_;
};

// ---- Without a display ------------------------------------------------------

class WindowlessSystem final : public WindowSystem {
public:
    Result<WindowHandle> foreground_window() override {
        log::debug(kLog, "No window system: the foreground window is unknown");
        return WindowHandle{0};
    }
    Result<std::string> window_title(WindowHandle) override {
        log::debug(kLog, "No window system: no window title");
        return std::string();
    }
    Result<std::uint32_t> window_process_id(WindowHandle) override {
        log::debug(kLog, "No window system: no window process");
        return std::uint32_t{0};
    }
    Result<std::filesystem::path> process_image_path(std::uint32_t pid) override {
        return linux_process_image_path(pid);
    }
    std::unique_ptr<shell::NativeWindow> native_window(WindowHandle) override {
        log::debug(kLog, "No window system: no native window operations");
        return nullptr;
    }
};

}  // namespace

Result<std::unique_ptr<WindowSystem>> make_x11_window_system(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return IoError::other("cannot open the X display " + display_name);
    return std::unique_ptr<WindowSystem>(std::make_unique<X11WindowSystem>(d));
}

std::unique_ptr<WindowSystem> make_windowless_system() { return std::make_unique<WindowlessSystem>(); }

std::unique_ptr<WindowSystem> make_window_system() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        log::info(kLog, "No X display (DISPLAY is not set): window functions do nothing");
        return make_windowless_system();
    }
    auto x11 = make_x11_window_system(display);
    if (!x11) {
        log::warn(kLog, "{}: window functions do nothing", x11.error().detail());
        return make_windowless_system();
    }
    return std::move(*x11);
}

}  // namespace talvo::platform::window
