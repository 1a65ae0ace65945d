#include "platform/focus/atspi_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/desktop_session.hpp"
#include "base/logging.hpp"
#include "platform/focus/atspi_roles.hpp"

namespace talvo::platform::focus {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::focus";
// A probe queued behind this many waits for nothing: the thread is stuck.
constexpr std::size_t kMaxQueued = 4;
// Parents looked at for a web document.
constexpr int kMaxDepth = 64;

using Clock = std::chrono::steady_clock;

AppError unavailable(std::string_view why) {
    return AppError::injection(std::string(kAutomationUnavailable) + ": " + std::string(why));
}

template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct Error {
    GError* e = nullptr;
    ~Error() {
        if (e) g_error_free(e);
    }
    GError** out() { return &e; }
    std::string text() const { return e ? e->message : "unknown error"; }
};

// The accessibility bus's address, checked by connecting to it; none when
// there is none to be had.
std::optional<std::string> find_bus(std::string& why) {
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
        address = env;
    } else {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session || !*session) {
            why = "no session bus";
            return std::nullopt;
        }
        Error err;
        Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
            session, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, err.out()));
        if (!bus) {
            why = "the session bus cannot be reached: " + err.text();
            return std::nullopt;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<gint>(kBusLookupLimit.count()), nullptr, err.out());
        if (!reply) {
            why = "no accessibility bus: " + err.text();
            return std::nullopt;
        }
        const gchar* value = nullptr;
        g_variant_get(reply, "(&s)", &value);
        address = value ? value : "";
        g_variant_unref(reply);
        if (address.empty()) {
            why = "no accessibility bus";
            return std::nullopt;
        }
    }
    Error err;
    Ref<GDBusConnection> a11y(g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
    if (!a11y) {
        why = "the accessibility bus cannot be reached: " + err.text();
        return std::nullopt;
    }
    return address;
}

bool has_state(AtspiAccessible* acc, AtspiStateType state) {
    Ref<AtspiStateSet> set(atspi_accessible_get_state_set(acc));
    return set && atspi_state_set_contains(set.get(), state);
}

std::string role_name(AtspiAccessible* acc) {
    Error err;
    gchar* name = atspi_accessible_get_role_name(acc, err.out());
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// The active window of any application, or null.
Ref<AtspiAccessible> active_window(std::string& why, Clock::time_point deadline) {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) {
        why = "no desktop";
        return nullptr;
    }
    Error err;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    if (apps < 0) {
        why = "the desktop does not answer: " + err.text();
        return nullptr;
    }
    for (gint i = 0; i < apps; ++i) {
        if (Clock::now() > deadline) break;
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
        if (!app) continue;
        const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
        for (gint k = 0; k < windows; ++k) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), k, nullptr));
            if (window && has_state(window.get(), ATSPI_STATE_ACTIVE)) return window;
        }
    }
    why = "no active window";
    return nullptr;
}

Ref<AtspiAccessible> focused_in(AtspiAccessible* window) {
    if (has_state(window, ATSPI_STATE_FOCUSED)) return Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(window)));
    AtspiCollection* collection = atspi_accessible_get_collection_iface(window);
    if (!collection) return nullptr;
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    const AtspiStateType focused = ATSPI_STATE_FOCUSED;
    g_array_append_val(states, focused);
    Ref<AtspiStateSet> set(atspi_state_set_new(states));
    g_array_free(states, TRUE);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(set.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  FALSE));
    GArray* matches = atspi_collection_get_matches(collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, nullptr);
    g_object_unref(collection);
    if (!matches) return nullptr;
    Ref<AtspiAccessible> out;
    for (guint i = 0; i < matches->len; ++i) {
        AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
        if (!out && match) out.reset(ATSPI_ACCESSIBLE(g_object_ref(match)));
        if (match) g_object_unref(match);
    }
    g_array_free(matches, TRUE);
    return out;
}

bool inside_web_document(AtspiAccessible* acc) {
    Ref<AtspiAccessible> at(ATSPI_ACCESSIBLE(g_object_ref(acc)));
    for (int depth = 0; at && depth < kMaxDepth; ++depth) {
        if (atspi_accessible_get_role(at.get(), nullptr) == ATSPI_ROLE_DOCUMENT_WEB) return true;
        at.reset(atspi_accessible_get_parent(at.get(), nullptr));
    }
    return false;
}

std::optional<std::string> xml_roles(AtspiAccessible* acc) {
    GHashTable* attributes = atspi_accessible_get_attributes(acc, nullptr);
    if (!attributes) return std::nullopt;
    std::optional<std::string> out;
    if (auto* value = static_cast<const gchar*>(g_hash_table_lookup(attributes, "xml-roles"))) out = value;
    g_hash_table_unref(attributes);
    return out;
}

std::optional<std::string> whole_text(AtspiAccessible* acc) {
    AtspiText* text = atspi_accessible_get_text_iface(acc);
    if (!text) return std::nullopt;
    std::optional<std::string> out;
    const gint count = atspi_text_get_character_count(text, nullptr);  // in scalars
    if (count >= 0) {
        gchar* value = atspi_text_get_text(text, 0, count, nullptr);
        if (value) out = value;
        g_free(value);
    }
    g_object_unref(text);
    return out;
}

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

// The one thread that talks to libatspi, and its queue of probes. Shared
// with that thread, so that a probe dropped while a call hangs leaves the
// thread what it uses.
class Worker {
public:
    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
    }

    // False when too many probes wait already.
    bool enqueue(std::function<void()> job) {
        std::lock_guard lock(m_);
        if (queue_.size() >= kMaxQueued) return false;
        queue_.push_back(std::move(job));
        cv_.notify_all();
        return true;
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    // The deadline is the caller's: past it nobody waits for the answer, and
    // on the main loop's thread every further call would hold up the windows.
    Result<FocusedElement> probe(Clock::time_point deadline) {
        if (!connect()) return unavailable(why_);
        std::string why;
        auto window = active_window(why, deadline);
        if (!window) return AppError::injection("no focused element: " + why);
        if (Clock::now() > deadline) return late();
        auto focused = focused_in(window.get());
        if (!focused) return AppError::injection("no focused element in the active window");
        if (Clock::now() > deadline) return late();
        AtspiFacts facts;
        facts.role = role_name(focused.get());
        facts.editable = has_state(focused.get(), ATSPI_STATE_EDITABLE);
        facts.xml_roles = xml_roles(focused.get());
        facts.in_web_document = inside_web_document(focused.get());
        // A password field is a text input whose text is never read.
        if (atspi_accessible_get_role(focused.get(), nullptr) != ATSPI_ROLE_PASSWORD_TEXT) facts.text = whole_text(focused.get());
        facts.top_level_window = focused_top_level(display_);
        return element_from_atspi(facts);
    }

    static AppError late() {
        return AppError::injection("the focused element did not answer within " + std::to_string(kFocusProbeLimit.count()) +
                                   " ms");
    }

private:
    // Finds and checks the bus once; libatspi is started only on a bus that
    // answered.
    bool connect() {
        if (tried_) return connected_;
        tried_ = true;
        std::string why;
        auto address = find_bus(why);
        if (!address) {
            why_ = why;
            log::warn(kLog, "Reading the focused element is not possible: {}", why);
            return false;
        }
        // libatspi looks for the bus again itself: the one just checked.
        setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
        if (atspi_init() > 1) {
            why_ = "libatspi could not start";
            return false;
        }
        // libatspi's bus connection is the one this process's own
        // accessibility bridge answers on: it stays with the main loop,
        // or talvo's windows stop answering screen readers after the first
        // probe.
        atspi_set_timeout(static_cast<gint>(kAtspiCallLimit.count()), static_cast<gint>(kAtspiCallLimit.count()));
        if (x11_session()) display_ = XOpenDisplay(nullptr);
        connected_ = true;
        return true;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // The worker's thread only.
    bool tried_ = false;
    bool connected_ = false;
    std::string why_;
    Display* display_ = nullptr;
};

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
        worker_->stop();
        // A thread stuck in a call ends on its own once the call gives up.
        if (thread_.joinable()) thread_.detach();
    }

    std::optional<WindowClass> focused_window_class() override { return window_class_.read(); }

    Result<FocusedElement> focused_element() override {
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::optional<Result<FocusedElement>> result;
        };
        auto slot = std::make_shared<Slot>();
        const auto deadline = Clock::now() + kFocusProbeLimit;
        auto job = [worker = worker_, slot, deadline] {
            auto r = worker->probe(deadline);
            std::lock_guard lock(slot->m);
            slot->result.emplace(std::move(r));
            slot->cv.notify_all();
        };
        bool queued = false;
        if (main_loop_runs()) {
            queued = run_on_main_loop(std::move(job));
        } else {
            {
                std::lock_guard lock(m_);
                if (!thread_.joinable()) thread_ = std::thread([worker = worker_] { worker->run(); });
            }
            queued = worker_->enqueue(std::move(job));
        }
        if (!queued) return unavailable("the accessibility layer does not answer");
        std::unique_lock lock(slot->m);
        if (!slot->cv.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) return Worker::late();
        return std::move(*slot->result);
    }

private:
    // libatspi waits for an answer by reading its bus connection itself, and
    // a running main loop dispatches that same connection (talvo's own
    // accessibility bridge answers on it): an answer the loop takes first
    // leaves the waiting call to its time limit. Once a loop runs, probes run
    // on its thread, the connection's only reader.
    static bool main_loop_runs() {
        GMainContext* main = g_main_context_default();
        if (g_main_context_is_owner(main)) return true;
        if (!g_main_context_acquire(main)) return true;
        g_main_context_release(main);
        return false;
    }

    bool run_on_main_loop(std::function<void()> job) {
        if (on_loop_->load() >= static_cast<int>(kMaxQueued)) return false;
        ++*on_loop_;
        struct Queued {
            std::function<void()> job;
            std::shared_ptr<std::atomic<int>> count;
        };
        auto* queued = new Queued{std::move(job), on_loop_};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                static_cast<Queued*>(data)->job();
                return G_SOURCE_REMOVE;
            },
            queued,
            // Run or dropped unrun, the probe leaves the loop's queue here.
            +[](gpointer data) {
                auto* q = static_cast<Queued*>(data);
                --*q->count;
                delete q;
            });
        return true;
    }

    std::shared_ptr<std::atomic<int>> on_loop_ = std::make_shared<std::atomic<int>>(0);
    FocusedWindowClass window_class_;
    std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
    std::mutex m_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<FocusProbe> make_atspi_focus_probe() { return std::make_shared<AtspiProbe>(); }

}  // namespace talvo::platform::focus
