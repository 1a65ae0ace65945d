#include "platform/focus/atspi_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/desktop_session.hpp"
#include "base/logging.hpp"
#include "platform/focus/atspi_roles.hpp"

namespace talvo::platform::focus {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::focus";
// Parents looked at for a web document.
constexpr int kMaxDepth = 64;
// Applications whose process the probe remembers.
constexpr std::size_t kMaxKnownProcesses = 256;

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using Clock = std::chrono::steady_clock;

AppError unavailable(std::string_view why) {
    return AppError::injection(std::string(kAutomationUnavailable) + ": " + std::string(why));
}

AppError late() {
    return AppError::injection("the focused element did not answer within " + std::to_string(kFocusProbeLimit.count()) +
                               " ms");
}

template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct Error {
    GError* e = nullptr;
    ~Error() {
        if (e) g_error_free(e);
    }
    GError** out() { return &e; }
    std::string text() const { return e ? e->message : "unknown error"; }
    // No answer in time: the bus's launcher may only be slow to start.
    bool timed_out() const {
        return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
    }
};

constexpr auto kBusFlags =
    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// A connection of our own to the accessibility bus; none when there is none
// to be had, with `again` set when a later lookup may find it. Our own, not
// libatspi's: that one is the connection this process's accessibility
// bridge answers on, read by the main loop, and a probe sharing it would
// have to run there.
Ref<GDBusConnection> connect_bus(std::string& why, bool& again) {
    again = false;
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
        address = env;
    } else {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session || !*session) {
            why = "no session bus";
            return nullptr;
        }
        Error err;
        Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(session, kBusFlags, nullptr, nullptr, err.out()));
        if (!bus) {
            why = "the session bus cannot be reached: " + err.text();
            return nullptr;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<gint>(kBusLookupLimit.count()), nullptr, err.out());
        if (!reply) {
            why = "no accessibility bus: " + err.text();
            again = err.timed_out();
            return nullptr;
        }
        const gchar* value = nullptr;
        g_variant_get(reply, "(&s)", &value);
        address = value ? value : "";
        g_variant_unref(reply);
        if (address.empty()) {
            why = "no accessibility bus";
            return nullptr;
        }
    }
    Error err;
    Ref<GDBusConnection> a11y(g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags, nullptr, nullptr, err.out()));
    if (!a11y) {
        why = "the accessibility bus cannot be reached: " + err.text();
        return nullptr;
    }
    // Nothing here listens for signals; a lost bus only fails the calls.
    g_dbus_connection_set_exit_on_close(a11y.get(), FALSE);
    return a11y;
}

// An accessible object: the bus name of its application and its path.
struct Object {
    std::string bus;
    std::string path;
};

// The calls of one probe, each bounded by the call limit and by what is left
// of the probe's time.
class Calls {
public:
    Calls(GDBusConnection* bus, Clock::time_point deadline) : bus_(bus), deadline_(deadline) {}

    bool late() const { return Clock::now() >= deadline_; }

    Variant call(const Object& at, const char* interface, const char* method, GVariant* args, const char* reply) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        const auto limit = std::min(left, kAtspiCallLimit);
        return Variant(g_dbus_connection_call_sync(bus_, at.bus.c_str(), at.path.c_str(), interface, method, args,
                                                   G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   static_cast<gint>(limit.count()), nullptr, nullptr));
    }

    std::optional<std::vector<Object>> children(const Object& at) {
        auto reply = call(at, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
        if (!reply) return std::nullopt;
        return objects(g_variant_get_child_value(reply.get(), 0));
    }

    // The state set as one 64-bit mask; none when unreadable.
    std::optional<std::uint64_t> states(const Object& at) {
        auto reply = call(at, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
        if (!reply) return std::nullopt;
        Variant words(g_variant_get_child_value(reply.get(), 0));
        std::uint64_t mask = 0;
        const gsize n = g_variant_n_children(words.get());
        for (gsize i = 0; i < n && i < 2; ++i) {
            Variant word(g_variant_get_child_value(words.get(), i));
            mask |= static_cast<std::uint64_t>(g_variant_get_uint32(word.get())) << (32 * i);
        }
        return mask;
    }

    std::optional<std::string> role_name(const Object& at) {
        auto reply = call(at, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRoleName", nullptr, "(s)");
        if (!reply) return std::nullopt;
        const gchar* name = nullptr;
        g_variant_get(reply.get(), "(&s)", &name);
        return std::string(name ? name : "");
    }

    // The process behind a connection to the bus, as the bus daemon knows it.
    std::optional<std::uint32_t> process_of(const std::string& bus_name) {
        const Object daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
        auto reply = call(daemon, "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                          g_variant_new("(s)", bus_name.c_str()), "(u)");
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return pid;
    }

    std::optional<std::uint32_t> role(const Object& at) {
        auto reply = call(at, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        guint32 role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return role;
    }

    std::optional<Object> parent(const Object& at) {
        auto reply = call(at, kProperties, "Get", g_variant_new("(ss)", ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Parent"), "(v)");
        if (!reply) return std::nullopt;
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        Variant value(boxed);
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        g_variant_get(value.get(), "(&s&o)", &bus, &path);
        if (!path || std::string_view(path) == ATSPI_DBUS_PATH_NULL) return std::nullopt;
        return Object{bus ? bus : "", path};
    }

    std::optional<std::string> attribute(const Object& at, const char* name) {
        auto reply = call(at, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetAttributes", nullptr, "(a{ss})");
        if (!reply) return std::nullopt;
        Variant map(g_variant_get_child_value(reply.get(), 0));
        const gchar* value = nullptr;
        if (!g_variant_lookup(map.get(), name, "&s", &value) || !value) return std::nullopt;
        return std::string(value);
    }

    // The characters from `from` to `to` (-1: the end); none without a Text
    // interface.
    std::optional<std::string> text(const Object& at, gint from, gint to) {
        auto reply = call(at, ATSPI_DBUS_INTERFACE_TEXT, "GetText", g_variant_new("(ii)", from, to), "(s)");
        if (!reply) return std::nullopt;
        const gchar* value = nullptr;
        g_variant_get(reply.get(), "(&s)", &value);
        return std::string(value ? value : "");
    }

    // The first selected range, when there is one.
    std::optional<std::pair<gint, gint>> first_selection(const Object& at) {
        auto count = call(at, ATSPI_DBUS_INTERFACE_TEXT, "GetNSelections", nullptr, "(i)");
        if (!count) return std::nullopt;
        gint n = 0;
        g_variant_get(count.get(), "(i)", &n);
        if (n <= 0) return std::nullopt;
        auto range = call(at, ATSPI_DBUS_INTERFACE_TEXT, "GetSelection", g_variant_new("(i)", 0), "(ii)");
        if (!range) return std::nullopt;
        gint from = 0, to = 0;
        g_variant_get(range.get(), "(ii)", &from, &to);
        if (from == to) return std::nullopt;
        return std::pair{std::min(from, to), std::max(from, to)};
    }

    // The first FOCUSED object below `window`, in the order of the tree.
    std::optional<Object> focused_below(const Object& window) {
        GVariantBuilder states;
        g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
        const std::uint64_t focused = std::uint64_t{1} << ATSPI_STATE_FOCUSED;
        g_variant_builder_add(&states, "i", static_cast<gint32>(focused & 0xffffffffu));
        g_variant_builder_add(&states, "i", static_cast<gint32>(focused >> 32));
        GVariantBuilder roles;
        g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
        for (int i = 0; i < (ATSPI_ROLE_COUNT + 31) / 32; ++i) g_variant_builder_add(&roles, "i", 0);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        GVariantBuilder interfaces;
        g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
        GVariant* args = g_variant_new("((aiia{ss}iaiiasib)uib)", &states, gint32(ATSPI_Collection_MATCH_ALL),
                                       &attributes, gint32(ATSPI_Collection_MATCH_NONE), &roles,
                                       gint32(ATSPI_Collection_MATCH_NONE), &interfaces,
                                       gint32(ATSPI_Collection_MATCH_NONE), FALSE,
                                       guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), gint32(1), TRUE);
        auto reply = call(window, ATSPI_DBUS_INTERFACE_COLLECTION, "GetMatches", args, "(a(so))");
        if (!reply) return std::nullopt;
        auto found = objects(g_variant_get_child_value(reply.get(), 0));
        if (found.empty()) return std::nullopt;
        return found.front();
    }

private:
    static std::vector<Object> objects(GVariant* list) {
        Variant owned(list);
        std::vector<Object> out;
        GVariantIter it;
        g_variant_iter_init(&it, owned.get());
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_next(&it, "(&s&o)", &bus, &path)) {
            if (path && std::string_view(path) != ATSPI_DBUS_PATH_NULL) out.push_back({bus ? bus : "", path});
        }
        return out;
    }

    GDBusConnection* bus_;
    Clock::time_point deadline_;
};

bool has(std::uint64_t mask, AtspiStateType state) { return (mask >> state) & 1u; }

struct ActiveWindow {
    Object object;
    std::uint64_t states = 0;
};

// The active one of `app`'s windows; none when it has none or does not answer.
std::optional<ActiveWindow> active_window_of(Calls& calls, const Object& app) {
    auto windows = calls.children(app);
    if (!windows) return std::nullopt;  // an application gone or hung
    for (const Object& window : *windows) {
        const auto states = calls.states(window);
        if (states && has(*states, ATSPI_STATE_ACTIVE)) return ActiveWindow{window, *states};
    }
    return std::nullopt;
}

// Whether an application may hold the keyboard focus: its process is the
// one of the X window that holds it, where both are known. `process` tells
// an application's process (none: unknown).
template <class Process>
bool may_hold_focus(const Object& app, const std::optional<std::uint32_t>& focus_process, Process& process) {
    if (!focus_process) return true;
    const auto pid = process(app.bus);
    return !pid || *pid == *focus_process;
}

// The active window of any application, and the application. The one that
// had it last time is asked first, directly: a repeated probe costs the
// registry (busy or slow, it answers every application on the desktop) and
// unrelated applications nothing. The others only when it has none now, or
// when it is not the process of the X window that holds the focus: an
// application may keep its window's ACTIVE state after losing the focus
// (and one with no accessibility at all may hold it), so ACTIVE alone
// answers for another window than the focused one.
template <class Process>
Result<std::pair<Object, ActiveWindow>> active_window(Calls& calls, const std::optional<Object>& last,
                                                      const std::optional<std::uint32_t>& focus_process,
                                                      Process& process) {
    const bool last_asked = last && may_hold_focus(*last, focus_process, process);
    if (last_asked) {
        if (auto window = active_window_of(calls, *last)) return std::pair{*last, std::move(*window)};
    }
    const Object desktop{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT};
    auto apps = calls.children(desktop);
    if (!apps) return AppError::injection("no focused element: the desktop does not answer");
    for (const Object& app : *apps) {
        if (last_asked && app.bus == last->bus) continue;  // asked already
        if (calls.late()) return late();
        if (!may_hold_focus(app, focus_process, process)) continue;
        if (auto window = active_window_of(calls, app)) return std::pair{app, std::move(*window)};
    }
    return AppError::injection("no focused element: no active window");
}

bool inside_web_document(Calls& calls, const Object& object) {
    std::optional<Object> at = object;
    for (int depth = 0; at && depth < kMaxDepth && !calls.late(); ++depth) {
        if (calls.role(*at) == static_cast<std::uint32_t>(ATSPI_ROLE_DOCUMENT_WEB)) return true;
        at = calls.parent(*at);
    }
    return false;
}

constexpr std::string_view kPasswordRole = "password text";

// The X top-level window holding the keyboard focus: the client window
// (the one with WM_STATE) rather than a window manager's frame.
std::optional<std::uint64_t> focused_top_level(Display* display) {
    if (!display) return std::nullopt;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window root = DefaultRootWindow(display);
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    const Atom wm_state = XInternAtom(display, "WM_STATE", True);
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (wm_state != None) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const int got = XGetWindowProperty(display, focus, wm_state, 0, 0, False, AnyPropertyType, &type, &format,
                                               &items, &after, &data);
            if (data) XFree(data);
            if (got == Success && type != None) return focus;
        }
        Window root_seen = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display, focus, &root_seen, &parent, &children, &n)) return std::nullopt;
        if (children) XFree(children);
        if (parent == root || parent == 0) return focus;
        focus = parent;
    }
    return std::nullopt;
}

// The process that owns a client window, as it says (_NET_WM_PID).
std::optional<std::uint32_t> window_process(Display* display, std::uint64_t window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display, static_cast<Window>(window), pid_atom, 0, 1, False, XA_CARDINAL,
                                       &type, &format, &items, &after, &data);
    std::optional<std::uint32_t> pid;
    if (got == Success && type == XA_CARDINAL && format == 32 && items == 1 && data) {
        pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    if (pid == 0u) return std::nullopt;
    return pid;
}

// The class of the window that holds the keyboard focus, on a connection
// of its own: X alone answers, so the caller's thread asks directly.
class FocusedWindowClass {
public:
    ~FocusedWindowClass() {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<WindowClass> read() {
        std::lock_guard lock(m_);
        if (!tried_) {
            tried_ = true;
            if (x11_session()) display_ = XOpenDisplay(nullptr);
        }
        const auto window = focused_top_level(display_);
        if (!window) return std::nullopt;
        XClassHint hint{};
        if (!XGetClassHint(display_, static_cast<Window>(*window), &hint)) return std::nullopt;
        WindowClass out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

private:
    std::mutex m_;
    bool tried_ = false;
    Display* display_ = nullptr;
};

class AtspiProbe final : public FocusProbe {
public:
    ~AtspiProbe() override {
        if (display_) XCloseDisplay(display_);
    }

    // The X window that holds the keyboard focus, read before the
    // accessibility layer is asked; the answer must come from its process.
    struct XFocus {
        std::optional<std::uint64_t> window;
        std::optional<std::uint32_t> process;
    };

    Result<Object> focused_object(Calls& calls, const XFocus& x_focus) {
        auto process = [&](const std::string& bus_name) { return process_of(calls, bus_name); };
        auto found = active_window(calls, last_active_app(), x_focus.process, process);
        if (!found) return found.take_error();
        auto& [app, window] = *found;
        {
            std::lock_guard lock(m_);
            last_active_app_ = app;
        }
        if (has(window.states, ATSPI_STATE_FOCUSED)) return std::move(window.object);
        auto focused = calls.focused_below(window.object);
        if (!focused) return calls.late() ? late() : AppError::injection("no focused element in the active window");
        return std::move(*focused);
    }

    std::optional<WindowClass> focused_window_class() override { return window_class_.read(); }

    Result<FocusedElement> focused_element() override {
        const auto deadline = Clock::now() + kFocusProbeLimit;
        GDBusConnection* bus = connection();
        if (!bus) return unavailable(why_);
        Calls calls(bus, deadline);
        const XFocus x_focus = x_focus_now();
        auto focused = focused_object(calls, x_focus);
        if (!focused) return focused.take_error();

        AtspiFacts facts;
        auto role = calls.role_name(*focused);
        if (!role) return calls.late() ? late() : AppError::injection("the focused element does not answer");
        facts.role = std::move(*role);
        const auto states = calls.states(*focused);
        facts.editable = states && has(*states, ATSPI_STATE_EDITABLE);
        // Only an element whose role says nothing of text input needs the
        // browser's case: its ARIA role and the walk up the tree.
        if (!control_type_for_role(facts.role, facts.editable)) {
            facts.xml_roles = calls.attribute(*focused, "xml-roles");
            facts.in_web_document = inside_web_document(calls, *focused);
        }
        // A password field is a text input whose text is never read.
        if (facts.role != kPasswordRole) facts.text = calls.text(*focused, 0, -1);
        facts.top_level_window = x_focus.window;
        if (calls.late()) return late();
        return element_from_atspi(facts);
    }

    Result<std::optional<std::string>> focused_selection() override {
        GDBusConnection* bus = connection();
        if (!bus) return unavailable(why_);
        Calls calls(bus, Clock::now() + kFocusProbeLimit);
        auto focused = focused_object(calls, x_focus_now());
        if (!focused) return focused.take_error();
        if (calls.role_name(*focused) == kPasswordRole) return std::optional<std::string>();
        auto range = calls.first_selection(*focused);
        if (!range) return std::optional<std::string>();
        auto text = calls.text(*focused, range->first, range->second);
        if (!text || text->empty()) return std::optional<std::string>();
        return text;
    }

private:
    // Found once; without it every probe answers "automation unavailable".
    // A lookup that only ran out of time is made again by the next probe: a
    // loaded desktop may start the bus's launcher late, and giving up on it
    // for good would leave the whole run without the focus checks.
    GDBusConnection* connection() {
        std::lock_guard lock(m_);
        if (!settled_) {
            bool again = false;
            bus_ = connect_bus(why_, again);
            settled_ = bus_ || !again;
            if (bus_) {
                if (warned_) log::info(kLog, "The accessibility bus answered after all");
                if (x11_session()) display_ = XOpenDisplay(nullptr);
            } else if (!warned_) {
                warned_ = true;
                log::warn(kLog, "Reading the focused element is not possible{}: {}", again ? " for now" : "", why_);
            }
        }
        return bus_.get();
    }

    XFocus x_focus_now() {
        std::lock_guard lock(m_);  // one Xlib connection, used by one thread at a time
        XFocus out;
        out.window = focused_top_level(display_);
        if (out.window) out.process = window_process(display_, *out.window);
        return out;
    }

    // A connection's name is never given to another: its process is asked
    // once.
    std::optional<std::uint32_t> process_of(Calls& calls, const std::string& bus_name) {
        {
            std::lock_guard lock(m_);
            if (auto known = processes_.find(bus_name); known != processes_.end()) return known->second;
        }
        auto pid = calls.process_of(bus_name);
        if (pid) {
            std::lock_guard lock(m_);
            if (processes_.size() >= kMaxKnownProcesses) processes_.clear();  // applications come and go
            processes_.emplace(bus_name, *pid);
        }
        return pid;
    }

    std::optional<Object> last_active_app() {
        std::lock_guard lock(m_);
        return last_active_app_;
    }

    FocusedWindowClass window_class_;
    std::mutex m_;
    bool settled_ = false;  // found, or lastingly not there
    bool warned_ = false;
    Ref<GDBusConnection> bus_;
    std::string why_;
    Display* display_ = nullptr;
    std::optional<Object> last_active_app_;  // the application that had the active window
    std::map<std::string, std::uint32_t> processes_;  // by the applications' bus names
};

}  // namespace

std::shared_ptr<FocusProbe> make_atspi_focus_probe() { return std::make_shared<AtspiProbe>(); }

}  // namespace talvo::platform::focus
