// The desktop's clipboard, simulated input and focused-element reading
// against a real GTK application (tests/support's test application) on a
// private desktop: Xvfb, a D-Bus session that starts the accessibility bus,
// and openbox where the focus moves. Wayland sessions get their errors under
// a headless weston.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "context/context.hpp"
#include "desktop_harness.hpp"
#include "platform/focus/atspi_probe.hpp"
#include "platform/global_keys/x11_global_keys.hpp"
#include "platform/input/xdo_input.hpp"
#include "platform/window/window_system.hpp"
#include "stalled_writes.hpp"
#include "test_gtk_app_client.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using platform::focus::ControlType;
using platform::input::Key;
using namespace std::chrono_literals;

const std::string kMixed = "Héllo 你好 a😀b";

template <class F>
auto on_main(shell::Shell& sh, F fn) {
    std::promise<decltype(fn())> done;
    EXPECT_TRUE(sh.run_on_main_thread([&] { done.set_value(fn()); }));
    return done.get_future().get();
}

// The shell's read once it shows what `match` wants (another owner's offer
// reaches the server a moment after that owner said ok).
Result<shell::ClipboardText> read_when(shell::Shell& sh, const std::function<bool(const Result<shell::ClipboardText>&)>& match) {
    Result<shell::ClipboardText> last = sh.read_clipboard();
    wait_until([&] { return match(last = sh.read_clipboard()); }, 5s);
    return last;
}

// Unicode scalars, as AT-SPI counts characters.
std::size_t scalars(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool text_is(const Result<shell::ClipboardText>& r, const std::string& text) { return r && r->text == text; }

shell::Context one_window() {
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    return ctx;
}

// ---- Clipboard --------------------------------------------------------------

TEST(DesktopClipboard, ARoundTripFromAWorkerAndTheMainThreadThatAnotherApplicationReadsToo) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        ASSERT_TRUE(sh.write_clipboard_text(kMixed));
        auto r = sh.read_clipboard();
        ASSERT_TRUE(r) << r.error().detail();
        EXPECT_EQ(r->text, kMixed);
        EXPECT_FALSE(r->secret);
        EXPECT_EQ(app->command("read"), "clipboard " + kMixed);

        // The same on the main thread, which answers while it waits.
        auto written = on_main(sh, [&] { return sh.write_clipboard_text("on main\nline two"); });
        EXPECT_TRUE(written);
        auto main_read = on_main(sh, [&] { return sh.read_clipboard_text(); });
        ASSERT_TRUE(main_read) << main_read.error().detail();
        EXPECT_EQ(*main_read, "on main\nline two");
        EXPECT_EQ(app->command("read"), "clipboard on main\\nline two");
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopClipboard, AnotherOwnersTextItsSecretMarkAndAPictureWithoutText) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        ASSERT_EQ(app->command("own text " + TestGtkApp::escape("from the app\n" + kMixed)), "ok");
        auto r = read_when(sh, [](auto& r) { return text_is(r, "from the app\n" + kMixed); });
        ASSERT_TRUE(r) << r.error().detail();
        EXPECT_EQ(r->text, "from the app\n" + kMixed);
        EXPECT_FALSE(r->secret);

        ASSERT_EQ(app->command("own secret hunter2"), "ok");
        r = read_when(sh, [](auto& r) { return text_is(r, "hunter2"); });
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->secret) << "the password manager's hint";
        auto on_main_thread = on_main(sh, [&] { return sh.read_clipboard(); });
        ASSERT_TRUE(on_main_thread);
        EXPECT_TRUE(on_main_thread->secret);

        ASSERT_EQ(app->command("own image"), "ok");
        r = read_when(sh, [](auto& r) { return !r; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail(), "the clipboard holds no text");
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopClipboard, ASecretWrittenBackKeepsItsMark) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        ASSERT_TRUE(sh.write_clipboard({"hunter2", true}));
        auto r = sh.read_clipboard();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, "hunter2");
        EXPECT_TRUE(r->secret);
        EXPECT_EQ(app->command("read"), "clipboard hunter2");
        ASSERT_TRUE(sh.write_clipboard_text("plain"));
        r = sh.read_clipboard();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->secret);
    });
    EXPECT_EQ(status, 0);
}

// ---- Input ------------------------------------------------------------------

// The test application with `widget` focused, once the focus is there.
std::unique_ptr<TestGtkApp> focused_app(const std::string& widget) {
    auto app = TestGtkApp::start();
    if (!app) return nullptr;
    EXPECT_EQ(app->command("focus " + widget), "ok");
    auto x = XClient::open();
    wait_until([&] { return x->active_window() == app->window_id() && app->active(); }, 5s);
    return app;
}

TEST(DesktopInput, CtrlVPastesIntoTheEntryAndControlIsUpAfterwards) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->command("own text " + TestGtkApp::escape(kMixed)), "ok");
    auto ctx = platform::input::make_xdo_input_system()->create_context();
    ASSERT_TRUE(ctx) << ctx.error().detail();
    ASSERT_TRUE((*ctx)->press(Key::Control));
    ASSERT_TRUE((*ctx)->click(Key::V));
    ASSERT_TRUE((*ctx)->release(Key::Control));
    EXPECT_TRUE(app->wait_change([](auto& c) { return c.widget == "entry" && c.text == kMixed; }));
    auto x = XClient::open();
    EXPECT_FALSE(x->key_is_down("Control_L"));

    // A context that goes with Control still down lets it up.
    ASSERT_TRUE((*ctx)->press(Key::Control));
    EXPECT_TRUE(x->key_is_down("Control_L"));
    ctx->reset();
    EXPECT_FALSE(x->key_is_down("Control_L"));
}

// What the keys of an insertion wait for, read from the server's keyboard
// state: a shortcut's key by its code, and any modifier, whoever holds them.
TEST(DesktopInput, TheKeysAShortcutNamesAndTheModifiersAreSeenDownWhileHeld) {
    TALVO_DESKTOP_CASE();
    auto input = platform::input::make_xdo_input_system();
    auto x = XClient::open();
    ASSERT_TRUE(x);
    const std::vector<std::string> keys = {"Slash", "Period"};
    EXPECT_EQ(input->keys_down(keys), false);
    EXPECT_EQ(input->modifiers_held(), false);

    x->key("period", true);
    ASSERT_TRUE(wait_until([&] { return x->key_is_down("period"); }, 5s));
    EXPECT_EQ(input->keys_down(keys), true);
    EXPECT_EQ(input->keys_down({"Space", "NoSuchKey"}), false);
    EXPECT_EQ(input->modifiers_held(), false);
    x->key("Alt_L", true);
    ASSERT_TRUE(wait_until([&] { return x->key_is_down("Alt_L"); }, 5s));
    EXPECT_EQ(input->modifiers_held(), true);

    x->key("period", false);
    x->key("Alt_L", false);
    ASSERT_TRUE(wait_until([&] { return !x->key_is_down("period") && !x->key_is_down("Alt_L"); }, 5s));
    EXPECT_EQ(input->keys_down(keys), false);
    EXPECT_EQ(input->modifiers_held(), false);
}

// A busy machine may hold talvo's thread up just after the paste key went
// down; held past the display's repeat delay, the key would repeat and the
// text land twice.
TEST(DesktopInput, APasteKeyIsNeverLeftDownWhileTheSendingThreadStalls) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->command("own text once"), "ok");
    auto ctx = platform::input::make_xdo_input_system()->create_context();
    ASSERT_TRUE(ctx) << ctx.error().detail();
    ASSERT_TRUE((*ctx)->press(Key::Control));
    bool stalled = false;
    std::thread([&] {
        auto x = XClient::open();
        // Held until the key is up or the display has repeated it.
        StalledKeyPress stall("v", [&] { return !x->key_is_down("v") || app->text("entry") != "once"; });
        EXPECT_TRUE((*ctx)->click(Key::V));
        stalled = stall.stalled();
    }).join();
    ASSERT_TRUE((*ctx)->release(Key::Control));
    EXPECT_TRUE(stalled) << "the press never went out";
    EXPECT_TRUE(app->wait_change([](auto& c) { return c.widget == "entry" && c.text == "once"; }));
    EXPECT_EQ(app->text("entry"), "once");
}

TEST(DesktopInput, TextIsTypedExactlyWhateverTheLayoutLacks) {
    TALVO_DESKTOP_CASE(with_window_manager());
    struct Row {
        std::string widget, text;
    };
    for (const Row& row : {Row{"entry", kMixed}, Row{"text", "a\n\nb"}}) {
        SCOPED_TRACE(row.widget);
        auto app = focused_app(row.widget);
        ASSERT_TRUE(app);
        auto ctx = platform::input::make_xdo_input_system()->create_context();
        ASSERT_TRUE(ctx);
        ASSERT_TRUE((*ctx)->type_text(row.text));
        EXPECT_TRUE(app->wait_change([&](auto& c) { return c.widget == row.widget && c.text == row.text; }))
            << "has: " << app->text(row.widget).value_or("(none)");
    }
}

// An application reads the keyboard map when it gets round to a key, so a key
// bound for a missing character must still be bound then.
TEST(DesktopInput, CharactersTheLayoutLacksReachAnApplicationSlowerThanTheTyping) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    auto ctx = platform::input::make_xdo_input_system()->create_context();
    ASSERT_TRUE(ctx);
    const std::string text = "你好 é😀 a你";
    ASSERT_EQ(app->command("hold"), "ok");
    ASSERT_TRUE((*ctx)->type_text(text));
    ASSERT_EQ(app->command("go"), "ok");
    EXPECT_TRUE(app->wait_change([&](auto& c) { return c.widget == "entry" && c.text == text; }))
        << "has: " << app->text("entry").value_or("(none)");
}

// ---- Focus ------------------------------------------------------------------

// The probe's answer once it shows the focused field holding `value` (the
// accessibility layer follows the application a moment later).
Result<platform::focus::FocusedElement> probed(platform::focus::FocusProbe& probe, const std::string& value) {
    Result<platform::focus::FocusedElement> e = probe.focused_element();
    wait_until([&] { return (e = probe.focused_element()) && e->value == value; }, 10s);
    return e;
}

TEST(DesktopFocus, TheFocusedWidgetAsTheAccessibilityLayerDescribesIt) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->command("set entry a😀b"), "ok");
    ASSERT_EQ(app->command("set password hunter2"), "ok");
    auto probe = platform::focus::make_atspi_focus_probe();

    Result<platform::focus::FocusedElement> e = probed(*probe, "a😀b");
    ASSERT_TRUE(e) << e.error().detail();
    EXPECT_EQ(e->control_type, ControlType::Edit);
    EXPECT_EQ(e->text_edit_pattern, true);
    EXPECT_EQ(e->value, "a😀b");
    EXPECT_EQ(scalars(*e->value), 3u);
    EXPECT_EQ(e->top_level_window, app->window_id());

    ASSERT_EQ(app->command("focus button"), "ok");
    wait_until([&] { return (e = probe->focused_element()) && e->control_type == ControlType::Button; }, 10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->control_type, ControlType::Button);
    EXPECT_NE(e->text_edit_pattern, true);

    ASSERT_EQ(app->command("focus password"), "ok");
    wait_until([&] { return (e = probe->focused_element()) && e->control_type == ControlType::Edit; }, 10s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->control_type, ControlType::Edit) << "a password field is a text input";
    EXPECT_FALSE(e->value) << "whose text is never read";
}

// Probes from another thread while the shell's main loop runs get their
// answers: none sits out a call's time limit.
TEST(DesktopFocus, ProbesFromAWorkerWhileTheShellsLoopRunsNeverWaitOutACallsLimit) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell&) {
        auto app = focused_app("entry");
        ASSERT_TRUE(app);
        ASSERT_EQ(app->command("set entry probe me"), "ok");
        auto probe = platform::focus::make_atspi_focus_probe();
        Result<platform::focus::FocusedElement> e = probed(*probe, "probe me");
        ASSERT_TRUE(e) << e.error().detail();
        std::vector<std::chrono::steady_clock::duration> took;
        for (int i = 0; i < 100; ++i) {
            const auto start = std::chrono::steady_clock::now();
            e = probe->focused_element();
            took.push_back(std::chrono::steady_clock::now() - start);
            // A busy machine may keep the application from answering one
            // call within its limit; that probe then fails, after the limit.
            if (!e && took.back() >= platform::focus::kAtspiCallLimit) continue;
            ASSERT_TRUE(e) << e.error().detail();
            EXPECT_EQ(e->value, "probe me");
        }
        // A lost answer holds every probe for a call's whole limit; a busy
        // machine may hold up any one probe as long, not the median one.
        std::nth_element(took.begin(), took.begin() + 50, took.end());
        EXPECT_LT(took[50], platform::focus::kAtspiCallLimit);
    });
    EXPECT_EQ(status, 0);
}

// The chat's context holds what is selected in the focused field, and only
// that: a token selected earlier in another application, which still holds
// it as the X primary selection, never reaches the prompt.
TEST(DesktopFocus, TheContextTakesTheFocusedFieldsSelectionAndNothingAnotherClientHolds) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto other = focused_app("entry");
    ASSERT_TRUE(other);
    ASSERT_EQ(other->command("set entry sk-secret-token"), "ok");
    ASSERT_EQ(other->command("select entry 0 -1"), "ok");
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->command("set entry hello world"), "ok");

    auto windows = platform::window::make_window_system();
    auto probe = platform::focus::make_atspi_focus_probe();
    Result<platform::focus::FocusedElement> e = probed(*probe, "hello world");
    ASSERT_TRUE(e) << e.error().detail();
    const auto window = windows->foreground_window();
    ASSERT_TRUE(window);
    const auto capture = [&] { return context::capture_foreground_context(*windows, *window, true, probe.get()); };
    EXPECT_EQ(capture().selected_text, std::nullopt);
    EXPECT_EQ(capture().window_title, "talvo test app");

    ASSERT_EQ(app->command("select entry 6 11"), "ok");
    std::optional<std::string> selected;
    wait_until([&] { return (selected = capture().selected_text) == "world"; }, 10s);
    EXPECT_EQ(selected, "world");
    // Asked for no selection, it reads none.
    EXPECT_EQ(context::capture_foreground_context(*windows, *window, false, probe.get()).selected_text, std::nullopt);
}

// What a command printed; empty when it could not run.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

// The accessibility bus's address, as the session's launcher gives it; empty
// when there is none.
std::string a11y_bus_address() {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    // ('unix:path=…,guid=…',)
    const std::string reply =
        output_of("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress");
    const auto open = reply.find('\'');
    const auto close = reply.find('\'', open + 1);
    if (open == std::string::npos || close == std::string::npos) return "";
    return reply.substr(open + 1, close - open - 1);
}

// The accessibility registry's process, as the accessibility bus knows it; 0
// when it cannot be told.
pid_t registry_pid() {
    const std::string address = a11y_bus_address();
    if (address.empty()) return 0;
    // (uint32 1234,)
    const std::string reply = output_of("gdbus call --address '" + address +
                                        "' --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                                        "org.freedesktop.DBus.GetConnectionUnixProcessID org.a11y.atspi.Registry");
    const auto at = reply.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(reply.c_str() + at + 7));
}

// A repeated probe asks the application that had the active window itself:
// a registry that does not answer (busy; stopped here) holds it up nowhere.
TEST(DesktopFocus, ARepeatedProbeDoesNotWaitOnTheRegistry) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->command("set entry probe me"), "ok");
    auto probe = platform::focus::make_atspi_focus_probe();
    Result<platform::focus::FocusedElement> e = probed(*probe, "probe me");
    ASSERT_TRUE(e) << e.error().detail();

    const pid_t registry = registry_pid();
    ASSERT_GT(registry, 0);
    ASSERT_EQ(::kill(registry, SIGSTOP), 0);
    e = probe->focused_element();
    ::kill(registry, SIGCONT);
    ASSERT_TRUE(e) << e.error().detail();
    EXPECT_EQ(e->value, "probe me");
    EXPECT_EQ(e->top_level_window, app->window_id());
}

// An application may keep its window ACTIVE after the keyboard went to
// another one (the test application claims it here): the probe answers for
// the application of the X window that holds the focus, not for the one
// that had the active window last time.
TEST(DesktopFocus, AnActiveStateLeftBehindInAnotherApplicationDoesNotAnswerForTheFocusedWindow) {
    TALVO_DESKTOP_CASE(with_window_manager());
    auto first = focused_app("entry");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->command("set entry first app"), "ok");
    auto probe = platform::focus::make_atspi_focus_probe();
    Result<platform::focus::FocusedElement> e = probed(*probe, "first app");
    ASSERT_TRUE(e) << e.error().detail();

    auto second = focused_app("entry");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->command("set entry second app"), "ok");
    ASSERT_TRUE(wait_until([&] { return first->command("active") == "active no"; }, 10s));
    ASSERT_EQ(first->command("claim-active"), "ok");
    ASSERT_EQ(first->command("active"), "active yes");

    e = probed(*probe, "second app");
    ASSERT_TRUE(e) << e.error().detail();
    EXPECT_EQ(e->value, "second app");
    EXPECT_EQ(e->top_level_window, second->window_id());
}

// The accessibility bus's launcher on a session bus of its own, answering
// GetAddress with `address`, except the first call: that one it holds
// unanswered until the second comes (a launcher slow to start), or refuses.
class BusLauncher {
public:
    enum class First { kLate, kRefused };

    BusLauncher(const std::string& session, std::string address, First first)
        : address_(std::move(address)), first_(first), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<bool> owned;
        thread_ = std::thread([&] { run(session, owned); });
        owned_ = owned.get_future().get();
    }
    ~BusLauncher() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool owned() const { return owned_; }
    int calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    void run(const std::string& session, std::promise<bool>& owned) {
        g_main_context_push_thread_default(context_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.a11y.Bus'><method name='GetAddress'><arg type='s' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            session.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        static const GDBusInterfaceVTable vtable{&BusLauncher::on_call, nullptr, nullptr, {}};
        const bool registered = bus && g_dbus_connection_register_object(bus, "/org/a11y/bus", node->interfaces[0],
                                                                         &vtable, this, nullptr, nullptr) != 0;
        GVariant* reply = registered ? g_dbus_connection_call_sync(
                                           bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "RequestName", g_variant_new("(su)", "org.a11y.Bus", 0u),
                                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                                     : nullptr;
        guint32 code = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &code);
            g_variant_unref(reply);
        }
        owned.set_value(code == 1);  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        g_main_loop_run(loop_);
        if (held_) g_dbus_method_invocation_return_dbus_error(held_, "org.freedesktop.DBus.Error.Failed", "gone");
        if (bus) g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<BusLauncher*>(self_pointer);
        int call = 0;
        {
            std::lock_guard lock(self->m_);
            call = ++self->calls_;
        }
        if (call == 1 && self->first_ == First::kRefused) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no bus here");
            return;
        }
        if (call == 1) {
            self->held_ = invocation;
            return;
        }
        if (self->held_) {
            g_dbus_method_invocation_return_value(std::exchange(self->held_, nullptr),
                                                  g_variant_new("(s)", self->address_.c_str()));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", self->address_.c_str()));
    }

    const std::string address_;
    const First first_;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_;
    std::thread thread_;
    bool owned_ = false;
    GDBusMethodInvocation* held_ = nullptr;  // the loop's thread alone
    std::mutex m_;
    int calls_ = 0;
};

// A launcher that has not answered in time may still come: the next probe
// asks again. One that refused is not asked again.
TEST(DesktopFocus, ABusLookupThatTimedOutIsMadeAgainByTheNextProbe) {
    TALVO_DESKTOP_CASE(with_window_manager());
    if (!has_program("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon (scripts/setup.sh installs it)";
    auto app = focused_app("entry");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->command("set entry probe me"), "ok");
    const std::string address = a11y_bus_address();
    ASSERT_FALSE(address.empty());
    unsetenv("AT_SPI_BUS_ADDRESS");

    for (const auto first : {BusLauncher::First::kLate, BusLauncher::First::kRefused}) {
        SCOPED_TRACE(first == BusLauncher::First::kLate ? "late" : "refused");
        const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / ("session-" + std::to_string(int(first)));
        const pid_t daemon = spawn_process({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()});
        struct StopAtEnd {
            pid_t pid;
            ~StopAtEnd() { stop_process(pid); }
        } const stopped{daemon};  // also when an assertion ends the case early
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, 10s)) << "no session bus";
        const std::string session = "unix:path=" + socket.string();
        {
            BusLauncher launcher(session, address, first);
            ASSERT_TRUE(launcher.owned());
            setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
            auto probe = platform::focus::make_atspi_focus_probe();
            auto e = probe->focused_element();
            ASSERT_FALSE(e);
            EXPECT_TRUE(e.error().detail().starts_with(platform::focus::kAutomationUnavailable)) << e.error().detail();
            if (first == BusLauncher::First::kLate) {
                e = probed(*probe, "probe me");
                ASSERT_TRUE(e) << e.error().detail();
                EXPECT_EQ(e->top_level_window, app->window_id());
                EXPECT_EQ(launcher.calls(), 2);
            } else {
                e = probe->focused_element();
                ASSERT_FALSE(e);
                EXPECT_TRUE(e.error().detail().starts_with(platform::focus::kAutomationUnavailable));
                EXPECT_EQ(launcher.calls(), 1);
            }
        }
    }
}

TEST(DesktopFocus, WithoutAnAccessibilityBusAutomationIsUnavailableAndTheProcessLivesOn) {
    TALVO_DESKTOP_CASE();
    const std::pair<const char*, const char*> setups[][2] = {
        {{"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi-bus"}, {nullptr, nullptr}},
        {{"AT_SPI_BUS_ADDRESS", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", nullptr}},
    };
    for (const auto& setup : setups) {
        for (const auto& [name, value] : setup) {
            if (!name) continue;
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        auto e = platform::focus::make_atspi_focus_probe()->focused_element();
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().detail().starts_with("automation unavailable")) << e.error().detail();
    }
}

// ---- Wayland ----------------------------------------------------------------

TEST(DesktopWayland, EachFacilityNamesTheX11SessionItNeeds) {
    TALVO_DESKTOP_CASE();
    if (!has_program("weston")) GTEST_SKIP() << "no weston (scripts/setup.sh installs it)";
    const fs::path run = std::getenv("XDG_RUNTIME_DIR");
    const std::string socket = "talvo-wayland-" + std::to_string(::getpid());
    const pid_t weston = spawn_process({"weston", "--backend=headless-backend.so", "--socket=" + socket}, {},
                                       run / "weston.log");
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / socket); }, 20s)) << "weston did not come up";
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    unsetenv("DISPLAY");

    auto keys = platform::global_keys::X11GlobalKeys::open();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().detail(), "global shortcuts need an X11 session");
    auto input = platform::input::make_xdo_input_system()->create_context();
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().detail(), "simulated input needs an X11 session");

    // The desktop shell on Wayland: its windows work, its shortcuts do not.
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto r = sh.register_shortcut({shell::Shortcut::Alt, "Period"}, [](auto&, auto) {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail(), "global shortcuts need an X11 session");
    });
    EXPECT_EQ(status, 0);
    stop_process(weston);
}

}  // namespace
}  // namespace talvo::test
