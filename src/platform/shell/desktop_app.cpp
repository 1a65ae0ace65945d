// The desktop shell (see desktop_shell.hpp): the application, its shell
// handle, the talvo:// scheme, the save dialog and the fallback to the
// browser bridge when no display opens.

#include "platform/shell/desktop_shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <utility>

#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/clipboard/desktop_clipboard.hpp"
#include "platform/global_keys/x11_global_keys.hpp"
#include "platform/opener/opener.hpp"
#include "platform/shell/bridge_shell.hpp"
#include "platform/shell/csp.hpp"
#include "platform/shell/desktop_tray.hpp"
#include "platform/shell/desktop_window.hpp"
#include "platform/shell/ipc_texts.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/page_operations.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::platform::shell {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::shell::desktop";

// What a read of a clipboard (or of PRIMARY) without text answers.
// How soon a chord a keyboard change cost is tried again.
constexpr guint kLostShortcutRetryMs = 2000;
constexpr std::string_view kNoClipboardText = "the clipboard holds no text";
constexpr std::string_view kNoPrimaryText = "the primary selection holds no text";

// Treats a successful read without text as an error carrying `none`, so the caller's message names
// the selection that was read. The secret mark travels with the text.
Result<ClipboardText> read_text_of(clipboard::DesktopClipboard& selection, std::string_view none) {
    auto content = selection.read();
    if (!content) return content.take_error();
    if (!content->text) return IoError::other(std::string(none));
    return ClipboardText{std::move(*content->text), content->secret};
}

// ---- Page files ----------------------------------------------------------------

std::optional<PageFile> embedded_file(std::string_view path) {
    // The lookup has no failure branch here; nullopt comes from a failed decompression, and serve
    // then answers the request as not found.
    const auto& asset = ui_assets::find_embedded_asset(path);
    auto body = ui_assets::decompress_asset(asset);
    if (!body) {
        log::error(kLog, "Cannot serve an embedded file: {}", body.error().display());
        return std::nullopt;
    }
    return PageFile{std::string(asset.content_type), std::move(*body)};
}

// The front end's policy with the page's inline scripts allowed.
std::optional<std::string> front_end_policy(const Context& ctx) {
    // Without a configured policy there is nothing to extend. If the page cannot be decompressed,
    // the policy is returned unextended, so it still applies but its inline scripts are not
    // admitted by digest. The digests come from the page at "/" alone.
    if (!ctx.content_security_policy) return std::nullopt;
    auto page = ui_assets::decompress_asset(ui_assets::find_embedded_asset("/"));
    if (!page) return *ctx.content_security_policy;
    return policy_with_inline_scripts(*ctx.content_security_policy, *page);
}

// A url of "/index.html" and a label of "main" give the path "index.html" and the query
// "?window=main". Leading slashes are stripped because one is added after the host.
std::string page_uri(const WindowDefinition& d) {
    std::string path = d.url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Escaping keeps a label from breaking the query: "a b" becomes "a%20b", and non-ASCII bytes
    // are escaped too. The returned string is newly allocated and must be freed.
    char* label = g_uri_escape_string(d.label.c_str(), nullptr, FALSE);
    std::string uri = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + path + "?window=" + label;
    g_free(label);
    return uri;
}

// Returns a reference the caller owns, or nullptr for empty or undecodable data. A failed write
// has already closed the loader, so the short-circuit past the close is correct.
GdkPixbuf* pixbuf_from_png(std::string_view png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns the pixbuf it hands out, so a reference must be taken before the loader
        // is released below.
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out = GDK_PIXBUF(g_object_ref(p));
    }
    g_object_unref(loader);
    return out;
}

// ---- The shell -----------------------------------------------------------------

class DesktopShell final : public Shell, public WindowHost {
public:
    struct Parts {
        Context context;
        DesktopOptions options;
        CommandHandler commands;
        PagePermissions permissions;
        std::optional<std::string> policy;
    };

    // Must run on the thread that will later call run, which refuses any other. Options left unset
    // get their defaults here, so the rest of the class can call files and opener without testing
    // them.
    explicit DesktopShell(Parts parts)
        : context_(std::move(parts.context)),
          options_(std::move(parts.options)),
          commands_(std::move(parts.commands)),
          permissions_(std::move(parts.permissions)),
          policy_(std::move(parts.policy)),
          main_(kMainThreadCallLimit) {
        if (!options_.files) options_.files = embedded_file;
        if (!options_.opener) options_.opener = opener::make_xdg_opener();
        // When the program's path cannot be found, autostart_ stays empty and both autostart calls
        // answer with an error instead of writing an entry.
        if (auto exe = autostart::current_executable()) {
            autostart_.emplace(context_.identifier, context_.product_name, std::move(*exe));
        }
        // Both closures capture this, so the shell must stay at its address; DesktopApp constructs
        // it in place. The two clipboards share them to get their work onto the main thread.
        auto post = [this](std::function<void()> fn) { return main_.post(std::move(fn)); };
        auto on_main = [this] { return main_.is_current(); };
        clipboard_ = clipboard::make_gtk_desktop_clipboard(post, on_main);
        primary_ = clipboard::make_gtk_desktop_clipboard(post, on_main, clipboard::kClipboardWait,
                                                         clipboard::Selection::Primary);
    }

    // Covers an application that was built but not run. After a normal run this second call
    // returns at once.
    ~DesktopShell() override { teardown(); }

    // ---- Start and end (main thread) ----

    void start() {
        // Remembers whether the variable was already set: such a value is respected and left in
        // place, and only one set here is removed after the windows are made.
        const bool renderer_chosen = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
        if (!renderer_chosen) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
        env_.context = webkit_web_context_new();
        // Registered before the windows are made, since their pages are addressed by this scheme.
        // The callback gets a bare this, which stays valid because teardown releases the context
        // before the shell is gone.
        webkit_web_context_register_uri_scheme(env_.context, std::string(kPageScheme).c_str(), &DesktopShell::serve,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(env_.context);
        // Web features reserved for secure origins depend on this mark; the next one lets the
        // scheme take part in cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
        env_.settings = webkit_settings_new();
        // The pages are small and mostly still: drawn on the CPU they cost the
        // web process well under half the memory that GL compositing's
        // buffers and driver take, without a visible difference.
        g_object_set(env_.settings, "enable-media-stream", TRUE, "javascript-can-open-windows-automatically", FALSE,
                     "enable-developer-extras", FALSE, "hardware-acceleration-policy",
                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
        env_.icon = pixbuf_from_png(ui_assets::window_icon_png());

        // The first window's page loads alone, the others' once it has shown
        // its window (or a second after it loaded, for a page that never
        // does): in their shared web process its start would otherwise wait
        // for their scripts and styles. A window shown before that loads its
        // page at once.
        // With acceleration off the pages are drawn in shared memory either
        // way, yet WebKit's DMA-BUF renderer opens Mesa's EGL in this process
        // as the first view is made, ahead of the web process's launch: about
        // 100 ms of the start. WebKit reads the setting then; the programs we
        // start later do not inherit it.
        for (const auto& d : context_.windows) {
            (void)make_window(d, first_label_.has_value());
            // Picks the window whose page goes first, passing over hidden ones that wait to be
            // shown. If A is hidden with load_page_when_shown, and B and C are ordinary, A and B
            // are made with later = false, B becomes the first, and C is made with later = true.
            if (!first_label_ && (!d.load_page_when_shown || d.visible)) first_label_ = d.label;
        }
        if (!renderer_chosen) g_unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        if (context_.tray_icon_id) {
            auto tray = DesktopTray::create(*context_.tray_icon_id, context_.identifier, ui_assets::tray_icon_png(),
                                            [this](bool shown) {
                                                // Stored before the event is queued, so a listener
                                                // that asks tray_shown on hearing it gets the new
                                                // state.
                                                tray_shown_ = shown;
                                                (void)emit(kTrayShownEvent, shown ? R"({"shown":true})"
                                                                                  : R"({"shown":false})");
                                            });
            if (tray) tray_ = std::move(*tray);
            else log::warn(kLog, "Running without a tray icon: {}", tray.error().detail());
        }
        if (options_.exit_on_signals) {
            // GLib runs these callbacks from the main loop rather than in the signal's own
            // context, so they may log and take locks. A signal that arrives before the loop runs
            // is handled once it does.
            g_unix_signal_add(SIGINT, &DesktopShell::on_signal, this);
            g_unix_signal_add(SIGTERM, &DesktopShell::on_signal, this);
            // The session ends (a logout): talvo ends as a quit ends it.
            g_unix_signal_add(SIGHUP, &DesktopShell::on_signal, this);
        }
    }

    // After the loop: what is still queued runs, then every window goes.
    void teardown() {
        // run and the destructor both come here, so a repeat must do nothing. The flag is set
        // first because window_closed reads it: during teardown a closed start-up window must not
        // be made again, nor the handlers called.
        if (torn_down_) return;
        torn_down_ = true;
        if (later_pages_timer_ != 0) g_source_remove(std::exchange(later_pages_timer_, 0));
        // Closed while the windows still exist, so that queued work can still find them.
        main_.close();
        close_keys();
        std::map<std::string, std::shared_ptr<DesktopWindow>, std::less<>> windows;
        {
            std::lock_guard lock(m_);
            // The map is emptied under the lock but the windows are destroyed outside it:
            // window_closed takes m_ as well, and a std::mutex must not be locked twice by one
            // thread.
            windows.swap(windows_);
        }
        for (auto& [label, w] : windows) w->destroy();
        tray_.reset();
        // A dialog still open at exit answers as cancelled, so that no caller
        // waits for it past the end.
        auto dialogs = std::move(dialogs_);
        // Works on a moved-out list, so an answer that touches dialogs_ cannot disturb the
        // iteration.
        for (auto& open : dialogs) {
            // Disconnecting first means a late response cannot answer a second time. It also
            // destroys the closure and with it the Pending record; the answer survives because the
            // list shares ownership of it.
            g_signal_handlers_disconnect_matched(open.dialog, G_SIGNAL_MATCH_ID, g_signal_lookup("response", GTK_TYPE_NATIVE_DIALOG),
                                                 0, nullptr, nullptr, nullptr);
            g_object_unref(open.dialog);
            (*open.answer)(std::nullopt);
        }
        // These go after the windows, whose views were made from them. Clearing env_ then leaves
        // no dangling pointers behind.
        if (env_.icon) g_object_unref(env_.icon);
        if (env_.settings) g_object_unref(env_.settings);
        if (env_.context) g_object_unref(env_.context);
        env_ = {};
    }

    MainThread& main_thread() override { return main_; }

    void set_loop(GMainLoop* loop) { loop_ = loop; }
    bool exit_requested() const { return exit_code_.has_value(); }
    // Falls back to 0 when nobody asked for an exit.
    int exit_code() const { return exit_code_.value_or(0); }
    void on_run_event(RunEventHandler handler) { on_event_ = std::move(handler); }

    // ---- Shell ----

    std::shared_ptr<Window> window(std::string_view label) override {
        // The shared pointer is copied under the lock, so the caller's window object stays alive
        // even if it is removed from the map right afterwards.
        std::lock_guard lock(m_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }

    Result<std::shared_ptr<Window>> create_window(const WindowDefinition& d) override {
        // Looking up and creating in one main-thread job makes the pair atomic: two threads asking
        // for the same label get the same window. The definition is copied because the job may run
        // on another thread than the caller's.
        return main_.call<std::shared_ptr<Window>>([this, d]() -> Result<std::shared_ptr<Window>> {
            if (auto existing = window(d.label)) return existing;
            return std::shared_ptr<Window>(make_window(d));
        });
    }

    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        log::trace(kLog, "Event {}", event);
        // The text is built on the calling thread, so the views need not outlive this call. The
        // windows are listed when the job runs, so one made in between hears the event too.
        // Success means queued, not delivered.
        if (!main_.post([this, text = event_text(event, payload_json)] {
                for (auto& w : windows_snapshot()) w->deliver(text);
            })) {
            return main_thread_gone();
        }
        return {};
    }

    void on_close_requested(std::function<void(std::string_view)> handler) override {
        (void)main_.call<void>([this, handler = std::move(handler)]() mutable -> Result<void> {
            // Assigned on the main thread, where close_requested reads it without a lock. A new
            // handler replaces the earlier one, unlike menu handlers, which add up.
            close_handler_ = std::move(handler);
            return {};
        });
    }

    void on_window_gone(std::function<void(std::string_view)> handler) override {
        (void)main_.call<void>([this, handler = std::move(handler)]() mutable -> Result<void> {
            gone_handler_ = std::move(handler);
            return {};
        });
    }

    bool tray_shown() override { return tray_shown_; }

    bool has_tray_icon(std::string_view id) override {
        // A call that fails to run counts as no tray icon. The id is copied, since a string_view
        // might not outlive the hand-over.
        auto r = main_.call<bool>([this, id = std::string(id)]() -> Result<bool> { return tray_ && tray_->id() == id; });
        return r.ok() && *r;
    }

    Result<void> set_tray_menu(std::string_view tray_id, const std::vector<MenuItem>& items) override {
        return main_.call<void>([this, id = std::string(tray_id), items]() -> Result<void> {
            if (!tray_ || tray_->id() != id) return IoError::other("no tray icon " + id);
            // The handlers are looked up when an item is chosen, not when the menu is set, so
            // those registered later hear it as well.
            tray_->set_menu(items, [this](std::string_view item) {
                for (const auto& handler : menu_handlers_) handler(item);
            });
            return {};
        });
    }

    // The indicator reports no clicks on the icon itself.
    void on_tray_icon_event(std::string_view, std::function<void(const TrayIconEvent&)>) override {}

    void on_menu_event(std::function<void(std::string_view)> handler) override {
        (void)main_.call<void>([this, handler = std::move(handler)]() mutable -> Result<void> {
            menu_handlers_.push_back(std::move(handler));
            return {};
        });
    }

    Result<void> unregister_all_shortcuts() override {
        return main_.call<void>([this]() -> Result<void> {
            if (keys_) keys_->ungrab_all();
            // Called before the lock below is taken, because it locks shortcuts_m_ itself.
            follow_lost_shortcuts();
            std::lock_guard lock(shortcuts_m_);
            shortcuts_.clear();
            return {};
        });
    }

    std::vector<Shortcut> registered_shortcuts() const override {
        std::lock_guard lock(shortcuts_m_);
        return shortcuts_;
    }

    std::string lost_shortcuts_json() const override {
        std::lock_guard lock(shortcuts_m_);
        // The text last stored for the lost-shortcuts event, so a page that missed the event can
        // ask for the same content. Before any loss it is an empty list.
        return lost_payload_;
    }

    Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
        return main_.call<void>([this, shortcut, handler = std::move(handler)]() mutable -> Result<void> {
            // The connection is opened on first need. A failure here leaves nothing stored, so the
            // next registration tries again.
            auto keys = open_keys();
            if (!keys) return keys.take_error();
            auto r = keys_->grab(shortcut, std::move(handler));
            // Events read during the round trip have already left the socket, so the descriptor's
            // watch would not wake for them; they have to be handled here.
            keys_->dispatch();  // what the grab's round trip read
            follow_lost_shortcuts();
            // A failed grab is not listed as registered, but its error is returned only after the
            // lost list has been brought up to date.
            if (r) {
                std::lock_guard lock(shortcuts_m_);
                shortcuts_.push_back(shortcut);
            }
            return r;
        });
    }

    Result<std::string> read_clipboard_text() override {
        auto content = read_clipboard();
        if (!content) return content.take_error();
        return std::move(content->text);
    }

    Result<ClipboardText> read_clipboard() override { return read_text_of(*clipboard_, kNoClipboardText); }

    // The second argument is the secret mark, so text written through this call is never marked
    // secret; write_clipboard passes the caller's mark on.
    Result<void> write_clipboard_text(std::string_view text) override { return clipboard_->write(text, false); }
    Result<void> write_clipboard(const ClipboardText& content) override {
        return clipboard_->write(content.text, content.secret);
    }

    Result<ClipboardText> read_primary_selection() override { return read_text_of(*primary_, kNoPrimaryText); }
    std::optional<std::uint64_t> clipboard_fetches() override {
        return clipboard_->texts_served() + primary_->texts_served();
    }
    std::optional<std::uint64_t> clipboard_owner_changes() override { return clipboard_->owner_changes(); }
    std::optional<bool> offers_held(bool primary) override {
        // With primary false the clipboard alone decides. With primary true both must be held:
        // clipboard held and primary not gives false.
        return clipboard_->offer_held() && (!primary || primary_->offer_held());
    }
    Result<void> write_primary_selection(const ClipboardText& content) override {
        return primary_->write(content.text, content.secret);
    }

    void save_file_dialog(const SaveDialogOptions& options,
                          std::function<void(std::optional<std::filesystem::path>)> answer) override {
        // Shared because both the queued job and the refusal below need it. If the job cannot be
        // queued, the caller is answered as cancelled, on its own thread.
        auto shared = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(answer));
        const bool queued = main_.post([this, options, shared] { show_save_dialog(options, shared); });
        if (!queued) (*shared)(std::nullopt);
    }

    Result<void> set_autostart(bool enabled) override {
        if (!autostart_) return IoError::other("start at login is not available: the program's path is unknown");
        return autostart_->set_autostart(enabled);
    }
    Result<bool> autostart_enabled() override {
        if (!autostart_) return IoError::other("start at login is not available: the program's path is unknown");
        return autostart_->get_autostart();
    }

    Result<std::filesystem::path> app_data_dir() override {
        // A directory from the options wins over the default derived from the environment.
        if (options_.app_data_dir) return *options_.app_data_dir;
        if (auto dir = talvo::default_app_data_dir()) return *dir;
        return IoError::other("找不到数据文件夹的位置：XDG_DATA_HOME 和 HOME 都没有指向文件夹");
    }

    Result<void> run_on_main_thread(std::function<void()> fn) override {
        // Success means the function was queued; its own outcome is not reported.
        if (!main_.post(std::move(fn))) return main_thread_gone();
        return {};
    }

    void exit(int code) override {
        {
            std::lock_guard lock(m_);
            // The code is recorded before anything is queued, so run sees a request made during
            // setup and skips the loop. With exit(3) followed by exit(0), the status stays 3 and
            // one ExitRequested is queued.
            if (exit_code_) return;  // the first exit's status wins
            exit_code_ = code;
        }
        (void)main_.post([this] {
            if (on_event_) on_event_(*this, RunEvent::ExitRequested);
            // Quits after the handler has run, so the handler still has a working shell. Outside
            // the loop's lifetime loop_ is null and there is nothing to stop.
            if (loop_) g_main_loop_quit(loop_);
        });
    }

    // ---- WindowHost ----

    void page_message(DesktopWindow& window, std::string text, std::function<void(std::string)> answer) override {
        // Sorts a page's message into a refusal, a shell operation handled here, or a command for
        // the application. The answer carries the call's id so the page can match it; a refusal
        // without a readable id uses null.
        auto read = read_call_text(text);
        if (auto* refusal = std::get_if<CallRefusal>(&read)) {
            log::warn(kLog, "Refused a page message", {{"reason", refusal->reason}, {"window", window.label()}});
            answer(answer_text(refusal->id.value_or("null"), false, refusal->reason));
            return;
        }
        auto& call = std::get<CallText>(read);
        log::trace(kLog, "Page call", {{"cmd", call.cmd}, {"window", window.label()}});
        const std::string id = call.id;
        // Checked before the call is dispatched, so a view that has moved to a foreign page
        // reaches neither the shell operations nor the commands.
        if (!window.shows_own_page()) {
            answer(answer_text(id, false, "calls are taken only from the application's own pages"));
            return;
        }
        if (is_page_operation(call.cmd)) {
            answer(run_operation(window, call));
            return;
        }
        CommandCall command;
        command.name = call.cmd;
        command.payload_json = std::move(call.args_json);
        command.window = window.label();
        // Holds copies of the answer and the id, so the command may respond after this method has
        // returned.
        command.respond = [answer, id](bool ok, std::string body) { answer(answer_text(id, ok, body)); };
        // Copied out first because the command is moved into the handler, yet a false return still
        // needs an answer. A handler that returns false must therefore not have responded itself.
        auto respond = command.respond;
        if (!commands_ || !commands_(std::move(command))) respond(false, "Command " + call.cmd + " not found");
    }

    void open_external(const std::string& uri) override {
        if (auto r = options_.opener->open(uri); !r) {
            log::warn(kLog, "Cannot open an address with the desktop's application: {}", r.error().detail());
        }
    }

    void close_requested(DesktopWindow& window) override {
        // With a handler, the application decides what closing means. Without one the window is
        // hidden, so its page and state are kept.
        if (close_handler_) {
            close_handler_(window.label());
            return;
        }
        PageOperation hide;
        hide.kind = PageOperation::Kind::Hide;
        (void)window.apply(hide);
    }

    void page_finished(DesktopWindow& window) override {
        // The timer starts for the first window's page alone, once, and not when the others are
        // already loading. An unset first_label_ compares unequal to any label, so then no timer
        // starts.
        if (later_pages_loading_ || later_pages_timer_ != 0 || window.label() != first_label_) return;
        later_pages_timer_ = g_timeout_add(static_cast<guint>(options_.later_pages_at_the_latest.count()),
                                           &DesktopShell::on_later_pages_due, this);
    }

    static gboolean on_later_pages_due(gpointer data) {
        auto* self = static_cast<DesktopShell*>(data);
        // Cleared before the call below, which would otherwise remove the very source now being
        // dispatched; the return value removes it.
        self->later_pages_timer_ = 0;
        self->load_later_pages();
        return G_SOURCE_REMOVE;
    }

    void load_later_pages() {
        // Reached from the timer or from the first window's successful Show, whichever comes
        // first; the other then finds the flag set. make_window reads the flag too, so later
        // windows do not wait.
        if (later_pages_loading_) return;
        later_pages_loading_ = true;
        if (later_pages_timer_ != 0) g_source_remove(std::exchange(later_pages_timer_, 0));
        for (auto& w : windows_snapshot()) w->load_later_page();
    }

    void window_closed(DesktopWindow& closed) override {
        bool last = false;
        {
            std::lock_guard lock(m_);
            auto it = windows_.find(closed.label());
            // Compares the object as well as the label: a replacement may already be registered
            // under the same label and must not be erased by its predecessor's closing.
            if (it != windows_.end() && it->second.get() == &closed) windows_.erase(it);
            last = windows_.empty();
        }
        if (torn_down_) return;
        if (gone_handler_) gone_handler_(closed.label());
        // A window of the start is one the application holds on to (the
        // main page drives dictation): made again, hidden, as at the start,
        // once GTK's destruction is over.
        for (const auto& d : context_.windows) {
            // A match ends the method, so the loss of a start-up window does not count as the last
            // window closing, even when the map is empty for the moment.
            if (d.label != closed.label()) continue;
            log::warn(kLog, "A window was destroyed; making it again", {{"window", d.label}});
            (void)main_.post([this, d] {
                // Tested again when the job runs, since the shell may have been torn down or the
                // label taken by create_window in the meantime.
                if (!torn_down_ && !window(d.label)) (void)make_window(d);
            });
            return;
        }
        if (last) {
            log::info(kLog, "The last window closed: exiting");
            exit(0);
        }
    }

private:
    // Main thread: the shortcuts' own X connection, opened at the first
    // registration and watched by the main loop.
    Result<void> open_keys() {
        // Repeated calls reuse the open connection. GDK's display must be an X11 one, because its
        // name is what the second connection is opened with.
        if (keys_) return {};
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return IoError::other(std::string(global_keys::kNeedsX11));
        auto keys = global_keys::X11GlobalKeys::open(std::string(gdk_display_get_name(display)));
        if (!keys) return keys.take_error();
        keys_ = std::move(*keys);
        // Wakes the main loop when the connection has data. The callback uses keys_ without a
        // test, so close_keys must remove this watch before it drops the connection.
        keys_watch_ = g_unix_fd_add(
            keys_->connection_fd(), G_IO_IN,
            +[](gint, GIOCondition, gpointer p) -> gboolean {
                auto* self = static_cast<DesktopShell*>(p);
                self->keys_->dispatch();
                self->follow_lost_shortcuts();
                return G_SOURCE_CONTINUE;
            },
            this);
        return {};
    }

    // Main thread: the windows hear which chords a keyboard change cost
    // (as a failed registration tells them), and those are tried again on a
    // short timer until they are had or registered anew.
    void follow_lost_shortcuts() {
        std::vector<global_keys::X11GlobalKeys::Lost> lost;
        // Without a connection the list stays empty, which is a valid payload of its own.
        if (keys_) lost = keys_->lost();
        json::Value list = json::Value::array();
        for (const auto& l : lost) list.push_back(json::Value{{"shortcut", to_string(l.shortcut)}, {"reason", l.reason}});
        std::string payload = json::to_compact(json::Value{{"lost", std::move(list)}});
        bool changed = false;
        {
            std::lock_guard lock(shortcuts_m_);
            // Comparing the serialised text is the whole change test. A retry that fails for the
            // same shortcuts and reasons gives the same text, and the windows hear nothing new.
            changed = payload != lost_payload_;
            if (changed) lost_payload_ = payload;
        }
        if (changed) (void)emit(kShortcutsLostEvent, payload);
        if (!lost.empty() && keys_retry_ == 0) {
            // A one-shot timer that renews itself: after 2000 ms the callback clears the id,
            // retries, and calls this method again, which arms the next one while something is
            // still lost.
            keys_retry_ = g_timeout_add(
                kLostShortcutRetryMs,
                +[](gpointer p) -> gboolean {
                    auto* self = static_cast<DesktopShell*>(p);
                    self->keys_retry_ = 0;
                    if (self->keys_) {
                        self->keys_->retry();
                        self->keys_->dispatch();
                    }
                    self->follow_lost_shortcuts();
                    return G_SOURCE_REMOVE;
                },
                this);
        } else if (lost.empty() && keys_retry_ != 0) {
            // Everything is held again, so the pending retry has no purpose.
            g_source_remove(std::exchange(keys_retry_, 0));
        }
    }

    void close_keys() {
        // The timer and the watch go before the connection they use; a callback in between would
        // otherwise reach a null keys_.
        if (keys_retry_ != 0) g_source_remove(std::exchange(keys_retry_, 0));
        if (keys_watch_ != 0) g_source_remove(keys_watch_);
        keys_watch_ = 0;
        keys_.reset();
        std::lock_guard lock(shortcuts_m_);
        shortcuts_.clear();
    }

    // Lets callers walk the windows without holding m_, which window callbacks may need. The
    // shared pointers keep the listed windows alive even if one leaves the map during the walk.
    std::vector<std::shared_ptr<DesktopWindow>> windows_snapshot() {
        std::vector<std::shared_ptr<DesktopWindow>> out;
        std::lock_guard lock(m_);
        for (auto& [label, w] : windows_) out.push_back(w);
        return out;
    }

    // Main thread.
    std::shared_ptr<DesktopWindow> make_window(const WindowDefinition& d, bool later = false) {
        // Every view shares the first one's web process.
        WebKitWebView* related = nullptr;
        // The map is ordered by label, so this takes the first view in that order, not the oldest.
        // For the very first window nothing is found and related stays null.
        for (auto& w : windows_snapshot()) {
            if (w->view()) {
                related = w->view();
                break;
            }
        }
        // A request to wait is dropped once the later pages have begun loading, as nothing would
        // come afterwards to release the page. The lock is taken after creation, which calls into
        // other code.
        auto w = DesktopWindow::create(*this, env_, related, d, page_uri(d), later && !later_pages_loading_);
        std::lock_guard lock(m_);
        windows_[d.label] = w;
        return w;
    }

    // A page's call of a shell operation, checked for the calling window.
    std::string run_operation(DesktopWindow& window, const CallText& call) {
        // Permission is checked before the arguments are read, so a window without it learns
        // nothing about them. Each later step answers its own failure and stops.
        if (!permissions_.allows(window.label(), call.cmd)) {
            log::warn(kLog, "Refused a page operation", {{"operation", call.cmd}, {"window", window.label()}});
            return answer_text(call.id, false, PagePermissions::refusal(window.label(), call.cmd));
        }
        auto op = read_page_operation(call.cmd, call.args_json);
        if (!op) return answer_text(call.id, false, op.error().detail());
        // Two layers: an error above means the arguments could not be read, while an empty result
        // means that this shell does not offer the operation.
        if (!*op) return answer_text(call.id, false, unavailable_operation(call.cmd));
        auto value = window.apply(**op);
        if (!value) return answer_text(call.id, false, value.error().detail());
        // Tested after the operation has succeeded, so a failed Show does not release the other
        // windows' pages.
        if ((*op)->kind == PageOperation::Kind::Show && window.label() == first_label_) load_later_pages();
        return answer_text(call.id, true, *value);
    }

    // ---- The scheme ----

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<DesktopShell*>(data)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        // A missing method is served like a GET. Other methods are refused because these are
        // read-only files.
        if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "only GET and HEAD are served");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto file = options_.files(path ? path : "/");
        if (!file) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const gsize size = file->body.size();
        // g_bytes_new copies the body. That matters because WebKit may read the stream after this
        // function has returned and the file is gone.
        GBytes* bytes = g_bytes_new(file->body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        // The stream holds its own reference, and the response later holds one on the stream, so
        // each local reference is dropped as soon as it has been passed on.
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
        // The browser will not guess a type from the content, so a script or style needs the right
        // content_type from the file source to be used.
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (policy_ && !policy_->empty()) {
            soup_message_headers_append(headers, "Content-Security-Policy", policy_->c_str());
        }
        // The response takes ownership of the headers, which is why they are not released here.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // ---- The save dialog (main thread) ----

    void show_save_dialog(const SaveDialogOptions& options,
                          std::shared_ptr<std::function<void(std::optional<std::filesystem::path>)>> answer) {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // The dialog asks about replacing an existing file itself, so a path in the answer may
        // name one that the user agreed to overwrite.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
        for (const auto& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Extensions are expected without a dot: "txt" becomes the pattern "*.txt".
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        struct Pending {
            DesktopShell* shell;
            std::shared_ptr<std::function<void(std::optional<std::filesystem::path>)>> answer;
        };
        // The answer is copied into the list before it is moved into Pending. The two holders
        // serve the two possible endings: the user's response, or teardown while the dialog is
        // open.
        dialogs_.push_back({dialog, answer});
        auto* pending = new Pending{this, std::move(answer)};
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                std::optional<std::filesystem::path> chosen;
                // Any other response leaves chosen empty, which means cancelled. So does an
                // accepted choice that has no local file name.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        chosen = std::filesystem::path(name);
                        g_free(name);
                    }
                }
                // Taken out of the record first, because releasing the dialog can destroy the
                // closure and the record with it. The callback runs last, when the dialog is off
                // the list and the shell is consistent again.
                auto answer = p->answer;
                std::erase_if(p->shell->dialogs_, [d](const OpenDialog& o) { return o.dialog == d; });
                g_object_unref(d);
                (*answer)(std::move(chosen));
            }),
            pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    static gboolean on_signal(gpointer data) {
        log::info(kLog, "Ending on a signal");
        static_cast<DesktopShell*>(data)->exit(0);
        // The handler stays installed, so a second signal during the ending comes here again and
        // exit ignores it, instead of the default action killing the process.
        return G_SOURCE_CONTINUE;
    }

    Context context_;
    DesktopOptions options_;
    CommandHandler commands_;
    PagePermissions permissions_;
    std::optional<std::string> policy_;
    // Declared before the clipboards, whose closures use it: members are destroyed in reverse
    // order, so it outlives them.
    MainThread main_;
    std::optional<autostart::XdgAutostart> autostart_;
    // The window whose page loads first, and whether the others' have
    // started loading (main thread).
    std::optional<std::string> first_label_;
    bool later_pages_loading_ = false;
    guint later_pages_timer_ = 0;
    std::shared_ptr<clipboard::DesktopClipboard> clipboard_;
    std::shared_ptr<clipboard::DesktopClipboard> primary_;
    // Main thread.
    std::unique_ptr<global_keys::X11GlobalKeys> keys_;
    guint keys_watch_ = 0;
    guint keys_retry_ = 0;
    // What keys_ grabs and what the windows were last told it lost, for
    // readers on other threads.
    mutable std::mutex shortcuts_m_;
    std::vector<Shortcut> shortcuts_;
    std::string lost_payload_ = R"({"lost":[]})";

    PageEnvironment env_;
    GMainLoop* loop_ = nullptr;
    RunEventHandler on_event_;
    bool torn_down_ = false;
    // Guards windows_ and the recording of exit_code_. It is not held while handlers or window
    // methods run, since those may come back to methods that lock it.
    std::mutex m_;
    std::map<std::string, std::shared_ptr<DesktopWindow>, std::less<>> windows_;
    std::optional<int> exit_code_;
    // Main thread.
    std::unique_ptr<DesktopTray> tray_;
    // Atomic so that tray_shown can answer on any thread without a round trip to the main thread.
    std::atomic<bool> tray_shown_{false};
    std::vector<std::function<void(std::string_view)>> menu_handlers_;
    std::function<void(std::string_view)> close_handler_;
    std::function<void(std::string_view)> gone_handler_;
    struct OpenDialog {
        // Carries the reference from the dialog's creation, released either by the response
        // handler or by teardown. The untyped pointer compares directly with the GtkNativeDialog
        // the handler receives.
        void* dialog;  // GtkFileChooserNative
        std::shared_ptr<std::function<void(std::optional<std::filesystem::path>)>> answer;
    };
    std::vector<OpenDialog> dialogs_;
};

// ---- The application -------------------------------------------------------------

constexpr const char* kStartFailedTitle = "talvo 无法启动";

// Waits on the main thread until the user closes it. The button is named
// here: GTK's own "Close" follows the desktop's language, not talvo's.
void show_start_failure(const std::string& reason) {
    // The text goes through "%s" so that a percent sign in it is not read as a format; the reason
    // below is passed the same way.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               kStartFailedTitle);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kStartFailedTitle);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    // The events this leaves are worked off next, so the dialog really disappears from the screen
    // although no main loop runs afterwards.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

// Owns the shell and takes it through one life: start, setup, Ready, the loop, teardown, Exit. A
// failed setup ends it early, with neither Ready nor Exit reported.
class DesktopApp final : public App {
public:
    DesktopApp(DesktopShell::Parts parts, SetupHook setup) : shell_(std::move(parts)), setup_(std::move(setup)) {}

    Shell& shell() override { return shell_; }

    Result<int> run(RunEventHandler on_event) override {
        // GTK objects belong to one thread, and the shell took the constructing thread as its main
        // thread.
        if (!shell_.main_thread().is_current()) {
            return IoError::other("the desktop shell must run on the thread that built it");
        }
        shell_.on_run_event(on_event);
        shell_.start();
        if (setup_) {
            auto r = setup_(shell_);
            if (!r) {
                // Started from the desktop, nobody reads the line on stderr:
                // the reason shows before talvo ends. The windows go first: a
                // page would show itself meanwhile, waiting for a back end
                // that never answers.
                shell_.teardown();
                show_start_failure("启动时出错：" + r.error().detail());
                return r.take_error();
            }
        }
        if (on_event) on_event(shell_, RunEvent::Ready);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        shell_.set_loop(loop);
        // Setup or the Ready handler may already have asked for an exit; then the loop is skipped
        // and teardown runs what exit queued.
        if (!shell_.exit_requested()) g_main_loop_run(loop);
        // Cleared before the loop is released, because exit jobs still queued run during teardown
        // and test this pointer.
        shell_.set_loop(nullptr);
        g_main_loop_unref(loop);
        shell_.teardown();
        // Reported after teardown, so the handler gets a shell without windows, tray or shortcuts.
        if (on_event) on_event(shell_, RunEvent::Exit);
        return shell_.exit_code();
    }

private:
    DesktopShell shell_;
    SetupHook setup_;
};

// Collects the hooks and hands them on in build, which moves them and the options out. A builder
// is therefore good for one application.
class DesktopBuilder final : public Builder {
public:
    explicit DesktopBuilder(DesktopOptions options) : options_(std::move(options)) {}

    void add_plugin(Plugin) override {}  // the plug-ins' facilities are the shell's own
    void on_setup(SetupHook hook) override { setup_ = std::move(hook); }
    void on_command(CommandHandler handler) override { commands_ = std::move(handler); }

    void tell_start_refused(const std::string& reason) override {
        // Initialises GTK itself, since a refusal can come before build. Without a display nothing
        // is shown.
        if (init_gtk()) show_start_failure(reason);
    }

    Result<std::unique_ptr<App>> build(Context context) override {
        if (!init_gtk()) {
            const char* display = std::getenv("DISPLAY");
            if (!options_.bridge_without_display) {
                return IoError::other(std::string("GTK cannot open the display ") + (display ? display : ""));
            }
            log::warn(kLog, "GTK cannot open the display; serving the windows through the browser bridge instead",
                      {{"display", display ? display : ""}});
            // The bridge gets the data directory and the signal choice, along with the hooks. The
            // desktop's permission set and policy options are not passed on.
            BridgeOptions bridge;
            bridge.app_data_dir = options_.app_data_dir;
            bridge.exit_on_signals = options_.exit_on_signals;
            auto builder = make_bridge_builder(std::move(bridge));
            builder->on_setup(std::move(setup_));
            builder->on_command(std::move(commands_));
            return builder->build(std::move(context));
        }
        // Read before anything is moved out of the options, so a bad set fails the build without
        // leaving a half-made shell.
        auto permissions = PagePermissions::from_permission_set(
            options_.permission_set_json ? *options_.permission_set_json : ui_assets::permission_set_json());
        if (!permissions) return permissions.take_error();

        DesktopShell::Parts parts;
        // Must come before the context is moved, as front_end_policy reads it. A policy from the
        // options replaces the front end's entirely, and no script digests are added to it.
        parts.policy = options_.content_security_policy ? options_.content_security_policy : front_end_policy(context);
        parts.context = std::move(context);
        parts.options = std::move(options_);
        parts.commands = std::move(commands_);
        parts.permissions = std::move(*permissions);
        return std::unique_ptr<App>(std::make_unique<DesktopApp>(std::move(parts), std::move(setup_)));
    }

private:
    // Nothing draws with GL (WebKit's acceleration is off), yet GDK would
    // open Mesa at start to probe it: tens of milliseconds and a thread per
    // core. GDK reads the setting once, here; the programs we start later do
    // not inherit it.
    static bool init_gtk() {
        const bool gl_chosen = std::getenv("GDK_GL") != nullptr;
        if (!gl_chosen) g_setenv("GDK_GL", "disable", TRUE);
        const bool opened = gtk_init_check(nullptr, nullptr);
        if (!gl_chosen) g_unsetenv("GDK_GL");
        GdkDisplay* display = opened ? gdk_display_get_default() : nullptr;
        // Installed once, although both build and tell_start_refused lead here. A second
        // installation would return our own handler as the saved one, and on_lost_display would
        // then call itself without end.
        if (display && GDK_IS_X11_DISPLAY(display) && !g_gdk_io_error) {
            // GDK ends the process itself when the display goes away (a
            // logout, a crashed server): ours runs first, then GDK's.
            g_gdk_io_error = XSetIOErrorHandler(&DesktopBuilder::on_lost_display);
        }
        return opened;
    }

    void on_abrupt_end(std::function<void()> last_rites) override { abrupt_end() = std::move(last_rites); }

    // Static because Xlib's handler is a plain function without a data pointer. The local static
    // also exists from first use, whichever of the two callers comes first.
    static std::function<void()>& abrupt_end() {
        static std::function<void()> hook;
        return hook;
    }

    static int on_lost_display(Display* display) {
        // If the hook itself touches the lost display, this handler is entered again; the flag
        // keeps the hook from being run a second time.
        static std::atomic<bool> once{false};
        if (!once.exchange(true)) {
            log::warn(kLog, "The display went away; ending");
            if (abrupt_end()) abrupt_end()();
        }
        // Passes on to GDK's handler, which ends the process. The 0 merely satisfies the
        // signature, since Xlib exits if an I/O error handler returns.
        return g_gdk_io_error ? g_gdk_io_error(display) : 0;
    }

    static inline XIOErrorHandler g_gdk_io_error = nullptr;

    DesktopOptions options_;
    SetupHook setup_;
    CommandHandler commands_;
};

}  // namespace

std::unique_ptr<Builder> make_desktop_builder(DesktopOptions options) {
    return std::make_unique<DesktopBuilder>(std::move(options));
}

}  // namespace talvo::platform::shell
