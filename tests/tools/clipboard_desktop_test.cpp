// The clipboard tools on the GTK clipboard under a private Xvfb server,
// GTK's main loop running on a thread of the test; another X client reads
// what they wrote. GTK opens one display per process, so the suite shares
// one server. Skipped, with the reason, where Xvfb cannot start.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clipboard/clipboard.hpp"
#include "tool_box.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/clipboard.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace talvo {
namespace {

namespace clipboard = platform::clipboard;
using namespace std::chrono_literals;

// The display number Xvfb reports once it is ready; empty when it cannot start.
std::string start_xvfb(pid_t& pid) {
    // With -displayfd, Xvfb picks a free display number itself and writes it with a line break to
    // this pipe once it accepts clients.
    int ready[2];
    // Both ends close on exec. The child lifts that for its write end alone, after the fork, so
    // Xvfb inherits that end and no other program started by the test does.
    if (::pipe2(ready, O_CLOEXEC) != 0) return {};
    pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::fcntl(ready[1], F_SETFD, 0);
        // If Xvfb cannot be run, the child leaves by _exit with 127, which skips the exit handlers
        // copied from the test. Its end of the pipe closes with it, and the parent reads end of
        // file.
        const std::string fd = std::to_string(ready[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    // Polling in steps of 100 ms lets the loop notice the deadline even when Xvfb stays silent.
    // The parent has closed its own write end by now; with it open, a dead child would never show
    // as end of file.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(ready[0]);
    // The bytes "99" and a line break give ":99". When no digit came the result is empty, though
    // pid may still name a child that has to be reaped.
    return number.empty() ? std::string() : ":" + number;
}

// GTK's main loop on a thread of its own: the clipboard's main thread.
class GtkLoop {
public:
    // Returns once GTK is either ready or has refused. GTK is set up on the new thread because
    // that thread goes on to run the main loop, and GTK belongs to the thread that initialised it.
    bool start() {
        std::promise<bool> inited;
        auto ready = inited.get_future();
        thread_ = std::thread([this, &inited] {
            const bool ok = gtk_init_check(nullptr, nullptr);
            if (ok) {
                context_ = g_main_context_default();
                loop_ = g_main_loop_new(context_, FALSE);
            }
            // Set after the context and the loop are stored, so both are visible to the caller
            // when get returns.
            inited.set_value(ok);
            if (ok) g_main_loop_run(loop_);
        });
        if (ready.get()) return true;
        // The thread ends by itself when GTK refuses, but it must still be joined: destroying a
        // joinable std::thread terminates the process.
        thread_.join();
        return false;
    }

    // Does nothing if the thread was never started or is already joined. Otherwise it waits until
    // the main loop has returned.
    void stop() {
        if (!thread_.joinable()) return;
        if (loop_) post([loop = loop_] { g_main_loop_quit(loop); });
        thread_.join();
    }

    bool post(std::function<void()> fn) {
        // The work may run after post has returned, so it lives on the heap. GLib calls the last
        // function to delete it when the source is done with.
        auto* held = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                // Takes the source away after one run; otherwise the loop would call the work
                // again and again.
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        return true;
    }

private:
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

// What another X client gets when it asks for the CLIPBOARD as UTF-8 text;
// none when nobody owns it or no answer came.
std::optional<std::string> read_as_other_client(const std::string& display) {
    // A connection of its own makes this a separate client to the X server, although it lives in
    // the same process as GTK.
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    // The window is never shown. It is there because a selection is delivered as a property on a
    // window of the client that asks.
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               prop = XInternAtom(d, "TALVO_TEST", False);
    std::optional<std::string> text;
    if (XGetSelectionOwner(d, clip) != None) {
        // The owner is asked to convert its selection to UTF-8 and store it under prop on this
        // window; SelectionNotify then tells that it has answered. Xlib buffers requests, so the
        // flush sends this one now.
        XConvertSelection(d, clip, utf8, prop, w, CurrentTime);
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent e;
            // This check does not block, so an owner that never answers costs five seconds and not
            // a hung test.
            if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            // None as the property means the owner could not supply the text in this form.
            if (e.xselection.property == None) break;
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            // The length is in units of four bytes, so up to 4 MiB are read. True deletes the
            // property once read to the end. n counts items, which for UTF-8 text in 8-bit format
            // are bytes.
            XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
            if (data) {
                text = std::string(reinterpret_cast<char*>(data), n);
                XFree(data);
            }
            break;
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return text;
}

// The server and the GTK thread live as long as the suite, while each test gets its own clipboard
// facility and tools on top of them. The display, and with it the clipboard's content, is
// therefore shared between tests.
class ClipboardOnDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server comes first, then DISPLAY, then GTK, which reads that variable when it opens
        // the display. Any failure leaves a state that SetUp turns into a skip.
        display_ = start_xvfb(xvfb_);
        if (display_.empty()) return;
        ::setenv("DISPLAY", display_.c_str(), 1);
        gtk_ = new GtkLoop;
        if (!gtk_->start()) {
            delete gtk_;
            gtk_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        // GTK's loop must end before the server is killed, because GTK ends the whole process when
        // it loses its X connection.
        if (gtk_) gtk_->stop();
        delete gtk_;
        gtk_ = nullptr;
        // Also true when Xvfb started but never reported a number, so that child is ended and
        // reaped too. It is false when no child was made.
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }

    void SetUp() override {
        if (display_.empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup.sh installs the xvfb package)";
        if (!gtk_) GTEST_SKIP() << "GTK could not open the Xvfb display " << display_;
        auto facility = clipboard::make_gtk_clipboard([](std::function<void()> fn) { return gtk_->post(std::move(fn)); });
        box_.add(make_clipboard_tools(facility));
    }

    ToolOutcome run(std::string_view name, json::Value args = json::Value::object()) {
        return box_.run(name, std::move(args));
    }

    static inline pid_t xvfb_ = -1;
    static inline std::string display_;
    static inline GtkLoop* gtk_ = nullptr;
    ToolBox box_;
};

// Must stay ahead of the test that writes: they share one display, and nothing owns its clipboard
// yet.
TEST_F(ClipboardOnDesktop, AnEmptyClipboardReadsAsAnEmptyText) {
    EXPECT_EQ(run("get_clipboard"), ToolOutcome::success(""));
}

TEST_F(ClipboardOnDesktop, WhatTheToolWritesOtherClientsReadAndTheToolReadsBack) {
    // 31 characters in all, counting the two leading blanks, the final line break, and the emoji
    // as one.
    const std::string text = "  it's ’quoted’ \"你好\" $(id) a😀b\n";
    EXPECT_EQ(run("set_clipboard", json::Value{{"text", text}}),
              ToolOutcome::success("Copied 31 characters to clipboard"));
    // The other client sees the text whole, blanks and line break included. Only the tool's own
    // reading trims it.
    EXPECT_EQ(read_as_other_client(display_), text);
    EXPECT_EQ(run("get_clipboard"), ToolOutcome::success("it's ’quoted’ \"你好\" $(id) a😀b"));
}

TEST(ClipboardWithoutAnswer, AMainThreadThatNeverAnswersFailsAfterTheWait) {
    // The main loop accepts the work and never runs it.
    auto stuck = clipboard::make_gtk_clipboard([](std::function<void()>) { return true; }, 100ms);
    // Returning false says that the loop is gone, which gets a message of its own in place of the
    // timeout text.
    auto gone = clipboard::make_gtk_clipboard([](std::function<void()>) { return false; }, 100ms);
    ToolBox box(make_clipboard_tools(stuck));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(box.run("get_clipboard"),
              ToolOutcome::failure("failed to read clipboard: the clipboard did not answer within 100 ms"));
    EXPECT_EQ(box.run("set_clipboard", json::Value{{"text", "x"}}),
              ToolOutcome::failure("failed to write clipboard: the clipboard did not answer within 100 ms"));
    // Two waits of 100 ms fit well within this bound, so the short wait given above is really the
    // one in use.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(ToolBox(make_clipboard_tools(gone)).run("get_clipboard"),
              ToolOutcome::failure("failed to read clipboard: the desktop's main loop has ended"));
}

// The child reports by exit code: 3 if GTK found a display after all, 1 if either call gave
// something other than the expected error, 0 when both were right.
TEST(ClipboardWithoutDisplay, EveryCallFailsWithNoDisplay) {
    // This style starts the test program anew for the child, so it does not inherit a GTK or
    // threads already set up in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child of its own: GTK is set up once per process.
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            if (gtk_init_check(nullptr, nullptr)) std::_Exit(3);
            auto inline_loop = clipboard::make_gtk_clipboard([](std::function<void()> fn) {
                // Runs the work at once on the calling thread, since the child has no main loop to
                // hand it to.
                fn();
                return true;
            });
            auto read = inline_loop->read_text();
            auto written = inline_loop->write_text("x");
            const bool ok = !read && read.error().detail() == "no display is open" && !written &&
                            written.error().detail() == "no display is open";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo
