#include "platform/shell/desktop_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/logging.hpp"
#include "platform/shell/desktop_shell.hpp"
#include "platform/shell/ipc_texts.hpp"

namespace talvo::platform::shell {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::shell::desktop";

// Hands the event text to the page's receiver as an argument, never as
// part of the script. A page whose receiver is not in place yet (its scripts
// still start) finds the text in __talvoPending when it puts it there.
constexpr const char* kDeliverScript =
    "const receive = window.__talvoReceive;"
    "if (typeof receive === 'function') receive(message);"
    "else (window.__talvoPending = window.__talvoPending || []).push(message);";

// Far more than a page receives while it loads; a page that never finishes
// loading must not hold texts without end.
constexpr std::size_t kHeldTexts = 1024;

// A page whose web process keeps ending is not loaded again without end.
constexpr std::size_t kReloadsAllowed = 5;
constexpr auto kReloadSpan = std::chrono::minutes(1);

IoError window_gone(const std::string& label) { return IoError::other("the window " + label + " is gone"); }

int rounded(double v) { return static_cast<int>(std::lround(v)); }

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

GdkWindowEdge to_edge(ResizeDirection d) {
    switch (d) {
        case ResizeDirection::East: return GDK_WINDOW_EDGE_EAST;
        case ResizeDirection::North: return GDK_WINDOW_EDGE_NORTH;
        case ResizeDirection::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeDirection::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeDirection::South: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeDirection::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ResizeDirection::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeDirection::West: return GDK_WINDOW_EDGE_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Whether `button` is down right now, as the display server has it. The
// page asks for a drag some time after the press; the release may already
// be queued for GTK, and a move started without a held button leaves the
// window manager waiting for a release that only the next click brings.
bool button_down_now(GtkWidget* widget, unsigned button) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || button < 1 || button > 5) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

// Lower case; GLib keeps the text.
std::string lowered_scheme(const char* uri) {
    const char* s = g_uri_peek_scheme(uri);
    return s ? s : "";
}

// talvo://localhost/...
bool is_own_uri(const char* uri) {
    if (!uri) return false;
    const std::string prefix = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
    return std::string_view(uri).starts_with(prefix);
}

}  // namespace

// ---- GTK's callbacks ---------------------------------------------------------

struct DesktopWindow::Signals {
    static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "a call must be a text");
            return TRUE;
        }
        char* raw = jsc_value_to_string(value);
        std::string text(raw ? raw : "");
        g_free(raw);

        webkit_script_message_reply_ref(reply);
        auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
        MainThread* main = &self->host_.main_thread();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto answer = [reply, context, main, answered](std::string answer_text) {
            if (answered->exchange(true)) return;
            const bool queued = main->post([reply, context, answer_text = std::move(answer_text)] {
                std::string valid = answer_text;
                if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
                    char* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
                    valid = fixed;
                    g_free(fixed);
                }
                JSCValue* v = jsc_value_new_string(context, valid.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
            // The application is ending: the page goes with it, unanswered.
            (void)queued;
        };
        self->host_.page_message(*self, std::move(text), std::move(answer));
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Nothing leaves the embedded files and no page opens a window;
        // web and mail addresses go to the desktop's own applications.
        const std::string scheme = uri ? lowered_scheme(uri) : std::string();
        if (scheme == "http" || scheme == "https" || scheme == "mailto") {
            self->host_.open_external(uri);
        } else {
            log::warn(kLog, "Refused a navigation off the front end", {{"window", self->label_}, {"scheme", scheme}});
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        const bool own = self->shows_own_page();
        bool allow = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            allow = capture_allowed({own, webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                                     webkit_user_media_permission_is_for_video_device(media) != FALSE,
                                     webkit_user_media_permission_is_for_display_device(media) != FALSE});
        } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
            allow = own;  // the names of the microphones in the device list
        }
        if (allow) {
            webkit_permission_request_allow(request);
        } else {
            log::info(kLog, "Refused a permission request of a page", {{"window", self->label_}});
            webkit_permission_request_deny(request);
        }
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        if (event != WEBKIT_LOAD_FINISHED) return;
        log::debug(kLog, "Page loaded", {{"window", self->label_}});
        self->page_loaded();
        self->host_.page_finished(*self);
    }

    static gboolean web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        log::error(kLog, "The page's web process ended", {{"window", self->label_}, {"reason", static_cast<int>(reason)}});
        return FALSE;
    }

    // WebKit clears a view's address once the view's web process has ended,
    // whatever the reason. It signals only some reasons (a crash, not the
    // network process asking for the end), and loads a hidden view again
    // only when it is shown: until then the page would hear nothing.
    static void address_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && *uri) return;
        static_cast<DesktopWindow*>(data)->page_process_ended();
    }

    static gboolean load_again(gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        self->reload_source_ = 0;
        if (self->view_) self->start_loading();
        return G_SOURCE_REMOVE;
    }

    static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        if (event->type == GDK_BUTTON_PRESS) {
            self->press_ = {true, event->button, event->x_root, event->y_root, event->time};
        }
        return FALSE;
    }

    static gboolean button_release(GtkWidget*, GdkEventButton*, gpointer data) {
        static_cast<DesktopWindow*>(data)->press_.held = false;
        return FALSE;
    }

    static gboolean focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        self->deliver(event_text(kFocusChangedEvent, event->in ? "true" : "false"));
        return FALSE;
    }

    static gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        if (self->background_) {
            const auto c = to_gdk(*self->background_);
            cairo_save(cr);
            cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        return FALSE;
    }

    // GTK destroys a window whose close the window manager asked for unless
    // the handler says otherwise; the application decides instead.
    static gboolean delete_requested(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        log::debug(kLog, "The window manager asked to close the window", {{"window", self->label_}});
        self->host_.close_requested(*self);
        return TRUE;
    }

    static void destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<DesktopWindow*>(data);
        if (!self->window_) return;
        if (self->reload_source_) g_source_remove(std::exchange(self->reload_source_, 0));
        g_signal_handlers_disconnect_by_data(self->contents_, self);
        g_signal_handlers_disconnect_by_data(self->view_, self);
        g_object_unref(self->contents_);
        g_object_unref(self->view_);
        g_object_unref(self->window_);
        self->contents_ = nullptr;
        self->view_ = nullptr;
        self->window_ = nullptr;
        log::debug(kLog, "Window closed", {{"window", self->label_}});
        self->host_.window_closed(*self);
    }
};

// ---- Creation ----------------------------------------------------------------

DesktopWindow::DesktopWindow(WindowHost& host, const WindowDefinition& d) : host_(host), label_(d.label) {}

DesktopWindow::~DesktopWindow() {
    // destroy() ran on the main thread; an application that ended without it
    // must not leave the reload behind.
    if (reload_source_) g_source_remove(reload_source_);
}

std::shared_ptr<DesktopWindow> DesktopWindow::create(WindowHost& host, const PageEnvironment& env,
                                                     WebKitWebView* related, const WindowDefinition& d,
                                                     const std::string& page_uri, bool later) {
    auto self = std::shared_ptr<DesktopWindow>(new DesktopWindow(host, d));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    self->window_ = GTK_WIDGET(g_object_ref(win));
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, d.title.c_str());
    gtk_window_set_decorated(w, d.decorations);
    gtk_window_set_resizable(w, d.resizable);
    gtk_window_set_keep_above(w, d.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, d.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, d.skip_taskbar);
    if (d.visible_on_all_workspaces) gtk_window_stick(w);
    gtk_window_set_focus_on_map(w, d.focus);
    if (env.icon) gtk_window_set_icon(w, env.icon);
    if (d.min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = rounded(d.min_inner_size->width);
        hints.min_height = rounded(d.min_inner_size->height);
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (d.transparent) {
        // An alpha channel needs a visual with one, chosen before the window
        // is realized; without a compositor transparent pixels show black.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
            gtk_widget_set_visual(win, rgba);
        }
        gtk_widget_set_app_paintable(win, TRUE);
        self->background_ = Rgba{0, 0, 0, 0};
    }

    self->contents_ = webkit_user_content_manager_new();
    GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                    env.settings, "user-content-manager", self->contents_, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", env.context, "settings",
                                                    env.settings, "user-content-manager", self->contents_, nullptr));
    self->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    if (d.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(self->view_, &clear);
    }

    DesktopWindow* raw = self.get();
    const std::string detailed = "script-message-with-reply-received::" + std::string(kMessageHandler);
    g_signal_connect(self->contents_, detailed.c_str(), G_CALLBACK(Signals::message), raw);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        self->contents_, std::string(kMessageHandler).c_str(), nullptr);
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(Signals::decide_policy), raw);
    g_signal_connect(self->view_, "create", G_CALLBACK(Signals::create_view), raw);
    g_signal_connect(self->view_, "permission-request", G_CALLBACK(Signals::permission), raw);
    g_signal_connect(self->view_, "load-changed", G_CALLBACK(Signals::load_changed), raw);
    g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(Signals::web_process_gone), raw);
    g_signal_connect(self->view_, "notify::uri", G_CALLBACK(Signals::address_changed), raw);
    g_signal_connect(self->view_, "button-press-event", G_CALLBACK(Signals::button_press), raw);
    g_signal_connect(self->view_, "button-release-event", G_CALLBACK(Signals::button_release), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(Signals::focus_change), raw);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(Signals::focus_change), raw);
    g_signal_connect(win, "draw", G_CALLBACK(Signals::draw), raw);
    g_signal_connect(win, "delete-event", G_CALLBACK(Signals::delete_requested), raw);
    g_signal_connect(win, "destroy", G_CALLBACK(Signals::destroyed), raw);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(self->view_));
    gtk_widget_show(GTK_WIDGET(self->view_));
    self->apply_size(d.inner_size);
    if (d.position) {
        gtk_window_move(w, rounded(d.position->first), rounded(d.position->second));
    } else if (d.center) {
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    self->page_uri_ = page_uri;
    if (d.load_page_when_shown && !d.visible) {
        log::debug(kLog, "The page waits for the window's first showing", {{"window", d.label}});
    } else if (later && !d.visible) {
        self->page_ = Page::Later;
    } else {
        self->ensure_page();
    }
    if (d.visible) gtk_widget_show(win);
    return self;
}

void DesktopWindow::destroy() {
    if (window_) gtk_widget_destroy(window_);  // the destroy handler lets go of everything
}

// ---- Main-thread helpers -------------------------------------------------------

Result<void> DesktopWindow::on_main(std::function<void()> fn) {
    return host_.main_thread().call<void>([this, fn = std::move(fn)]() -> Result<void> {
        if (!window_) return window_gone(label_);
        fn();
        return {};
    });
}

template <class T>
Result<T> DesktopWindow::query(std::function<Result<T>()> fn) {
    return host_.main_thread().call<T>([this, fn = std::move(fn)]() -> Result<T> {
        if (!window_) return window_gone(label_);
        return fn();
    });
}

double DesktopWindow::scale() const { return gtk_widget_get_scale_factor(window_); }

void DesktopWindow::apply_size(LogicalSize size) {
    const int width = rounded(size.width), height = rounded(size.height);
    // A window the user cannot resize takes its size from its content.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
}

void DesktopWindow::present() {
    ensure_page();  // presenting shows the window
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // Window managers weigh a request by its time; the server's "now" is
    // the honest one for a request that no input event carries.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

std::optional<Monitor> DesktopWindow::monitor_of(void* gdk_monitor) const {
    if (!gdk_monitor) return std::nullopt;
    auto* monitor = static_cast<GdkMonitor*>(gdk_monitor);
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int s = gdk_monitor_get_scale_factor(monitor);
    Monitor m;
    m.position = {r.x * s, r.y * s};
    m.size = {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
    m.scale_factor = s;
    return m;
}

void DesktopWindow::ensure_page() {
    if ((page_ != Page::Waiting && page_ != Page::Later) || !view_) return;
    page_ = Page::Loading;
    start_loading();
}

void DesktopWindow::load_later_page() {
    if (page_ == Page::Later) ensure_page();
}

void DesktopWindow::start_loading() {
    log::debug(kLog, "Loading the page", {{"window", label_}});
    webkit_web_view_load_uri(view_, page_uri_.c_str());
}

void DesktopWindow::page_loaded() {
    if (page_ != Page::Loading) return;  // a later load of the page: the receiver was there all along
    page_ = Page::Loaded;
    auto held = std::move(held_);
    held_ = {};
    for (const auto& text : held) send(text);
}

void DesktopWindow::page_process_ended() {
    if (page_ == Page::Waiting || page_ == Page::Later || reload_source_) return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(reloads_, [&](auto at) { return now - at > kReloadSpan; });
    if (reloads_.size() >= kReloadsAllowed) {
        log::error(kLog, "The page's web process keeps ending; the page loads again when its window is shown",
                   {{"window", label_}});
        page_ = Page::Waiting;
        held_.clear();
        return;
    }
    reloads_.push_back(now);
    log::warn(kLog, "The page's web process ended; loading the page again", {{"window", label_}});
    page_ = Page::Loading;  // texts wait for the page again
    // Not from inside WebKit's handling of the ending, which may still set
    // its own reload for when the window is shown.
    reload_source_ = g_idle_add(Signals::load_again, this);
}

bool DesktopWindow::shows_own_page() const { return view_ && is_own_uri(webkit_web_view_get_uri(view_)); }

void DesktopWindow::deliver(const std::string& text) {
    if (!view_) return;
    switch (page_) {
        case Page::Waiting:
            return;
        case Page::Later:
        case Page::Loading:
            if (held_.size() < kHeldTexts) held_.push_back(text);
            else log::warn(kLog, "Dropped a text for a page that has not loaded yet", {{"window", label_}});
            return;
        case Page::Loaded:
            send(text);
            return;
    }
}

void DesktopWindow::send(const std::string& text) {
    std::string valid = text;
    if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
        char* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
        valid = fixed;
        g_free(fixed);
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "message", "s", valid.c_str());
    webkit_web_view_call_async_javascript_function(view_, kDeliverScript, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

// ---- Page operations -----------------------------------------------------------

Result<std::string> DesktopWindow::apply(const PageOperation& op) {
    if (!window_) return window_gone(label_);
    GtkWindow* w = GTK_WINDOW(window_);
    using Kind = PageOperation::Kind;
    switch (op.kind) {
        case Kind::Show:
            ensure_page();
            gtk_widget_show(window_);
            break;
        case Kind::Hide:
            gtk_widget_hide(window_);
            break;
        case Kind::Minimize:
            gtk_window_iconify(w);
            break;
        case Kind::ToggleMaximize:
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
            break;
        case Kind::SetSize:
            apply_size(op.size);
            break;
        case Kind::SetPosition:
            gtk_window_move(w, rounded(op.x), rounded(op.y));
            break;
        case Kind::SetAlwaysOnTop:
            gtk_window_set_keep_above(w, op.value);
            break;
        case Kind::StartDragging:
        case Kind::StartResizeDragging: {
            // GTK and the window manager follow the pointer while the button
            // stays down; without a held button there is nothing to follow.
            const auto p = press_;
            press_.held = false;  // the window manager takes the release
            if (!p.held || !button_down_now(window_, p.button)) {
                return IoError::other("no mouse button is held down on the window");
            }
            if (op.kind == Kind::StartDragging) {
                gtk_window_begin_move_drag(w, static_cast<gint>(p.button), rounded(p.x_root), rounded(p.y_root),
                                           p.time);
            } else {
                gtk_window_begin_resize_drag(w, to_edge(op.direction), static_cast<gint>(p.button),
                                             rounded(p.x_root), rounded(p.y_root), p.time);
            }
            break;
        }
        case Kind::CurrentMonitor: {
            gtk_widget_realize(window_);
            GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_),
                                                              gtk_widget_get_window(window_));
            return monitor_json(monitor_of(m));
        }
        case Kind::ScaleFactor:
            return std::to_string(gtk_widget_get_scale_factor(window_));
    }
    return std::string("null");
}

// ---- Window --------------------------------------------------------------------

Result<bool> DesktopWindow::is_visible() {
    return query<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}

#ifdef GDK_WINDOWING_X11
namespace {

// The outer size in physical pixels of a shown X11 window: its frame (the
// window manager's parent) or the window itself, borders included.
std::optional<PhysicalSize> x11_outer_size(GdkWindow* gdk) {
    Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
    ::Window w = GDK_WINDOW_XID(gdk);
    for (;;) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        w = parent;
    }
    ::Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    return PhysicalSize{width + 2 * border, height + 2 * border};
}

}  // namespace
#endif

Result<PhysicalSize> DesktopWindow::outer_size() {
    return query<PhysicalSize>([this]() -> Result<PhysicalSize> {
        GdkWindow* gdk = gtk_widget_get_window(window_);
#ifdef GDK_WINDOWING_X11
        // GDK reports frames in logical pixels, rounded outward; X has the
        // physical ones.
        if (gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_mapped(window_)) {
            if (auto size = x11_outer_size(gdk)) return *size;
        }
#endif
        const double s = scale();
        int width = 0, height = 0;
        if (gdk && gtk_widget_get_mapped(window_)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            width = frame.width;
            height = frame.height;
        } else {
            gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        }
        return PhysicalSize{static_cast<std::uint32_t>(std::lround(width * s)),
                            static_cast<std::uint32_t>(std::lround(height * s))};
    });
}

Result<std::optional<Monitor>> DesktopWindow::primary_monitor() {
    return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // Servers without a primary output (Xvfb among them) name none.
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return monitor_of(m);
    });
}

Result<void> DesktopWindow::set_size(LogicalSize size) {
    return on_main([this, size] { apply_size(size); });
}

Result<void> DesktopWindow::set_position(PhysicalPosition p) {
    return on_main([this, p] {
        const int s = gtk_widget_get_scale_factor(window_);
        gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
#ifdef GDK_WINDOWING_X11
        // GTK places windows in logical pixels; a shown window on X11 goes
        // to the exact physical pixel when the scale would round it.
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (s > 1 && (p.x % s || p.y % s) && gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_mapped(window_)) {
            XMoveWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), p.x, p.y);
        }
#endif
    });
}

Result<void> DesktopWindow::set_focusable(bool focusable) {
    return on_main([this, focusable] { gtk_window_set_accept_focus(GTK_WINDOW(window_), focusable); });
}

Result<void> DesktopWindow::set_ignore_cursor_events(bool ignore) {
    return on_main([this, ignore] {
        // An empty input shape lets every click through to what lies below.
        if (ignore) {
            cairo_region_t* none = cairo_region_create();
            gtk_widget_input_shape_combine_region(window_, none);
            cairo_region_destroy(none);
        } else {
            gtk_widget_input_shape_combine_region(window_, nullptr);
        }
    });
}

Result<void> DesktopWindow::show() {
    return on_main([this] {
        ensure_page();
        gtk_widget_show(window_);
    });
}

Result<void> DesktopWindow::hide() {
    return on_main([this] { gtk_widget_hide(window_); });
}

Result<void> DesktopWindow::minimize() {
    return on_main([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}

Result<void> DesktopWindow::unminimize() {
    return on_main([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

Result<void> DesktopWindow::set_focus() {
    return on_main([this] { present(); });
}

Result<void> DesktopWindow::load_page() {
    return on_main([this] { ensure_page(); });
}

// Undecorated GTK windows draw no shadow of their own, and decorated ones
// get theirs from the window manager: nothing to switch.
Result<void> DesktopWindow::set_shadow(bool) {
    return on_main([] {});
}

Result<void> DesktopWindow::set_background_color(Rgba colour) {
    return on_main([this, colour] {
        background_ = colour;
        gtk_widget_set_app_paintable(window_, TRUE);
        gtk_widget_queue_draw(window_);
    });
}

Result<void> DesktopWindow::set_webview_background_color(Rgba colour) {
    return on_main([this, colour] {
        const GdkRGBA c = to_gdk(colour);
        webkit_web_view_set_background_color(view_, &c);
    });
}

// ---- NativeWindow --------------------------------------------------------------

Result<void> DesktopWindow::show_no_activate() {
    return on_main([this] {
        // Mapped without focus: GTK marks the map with user time 0, which
        // window managers take as "do not focus".
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        ensure_page();
        gtk_widget_show(window_);
    });
}

Result<void> DesktopWindow::set_no_activate(bool on) {
    return on_main([this, on] { gtk_window_set_accept_focus(GTK_WINDOW(window_), !on); });
}

Result<void> DesktopWindow::bring_to_front() {
    return on_main([this] { present(); });
}

}  // namespace talvo::platform::shell
