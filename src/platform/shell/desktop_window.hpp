#pragma once
// One window of the desktop shell: a GTK window holding a WebKitGTK view
// with its own user-content manager, so every script message it receives
// comes from this window's page. Internal to src/platform/shell; GTK's
// headers stay in the .cpp files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/main_thread.hpp"
#include "platform/shell/page_operations.hpp"
#include "platform/shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace talvo::platform::shell {

class DesktopWindow;

// What a window asks of its application. Called on the main thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual MainThread& main_thread() = 0;
    // A text the page posted. `answer` takes the answer text once, from any
    // thread.
    virtual void page_message(DesktopWindow& window, std::string text, std::function<void(std::string)> answer) = 0;
    // An address off the scheme the page tried to open.
    virtual void open_external(const std::string& uri) = 0;
    // The window manager asked to close the window; it stays.
    virtual void close_requested(DesktopWindow& window) = 0;
    // The window was destroyed.
    virtual void window_closed(DesktopWindow& window) = 0;
    // The window's page finished loading (or failed to).
    virtual void page_finished(DesktopWindow&) {}
};

// What every window of one application shares.
struct PageEnvironment {
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    GdkPixbuf* icon = nullptr;  // may be null
};

class DesktopWindow final : public Window, public NativeWindow {
public:
    // On the main thread. `related`: a view whose web process the new one
    // shares; null for the first. With `later`, a hidden window's page
    // waits (holding its texts) for load_later_page or the first showing.
    static std::shared_ptr<DesktopWindow> create(WindowHost& host, const PageEnvironment& env,
                                                 WebKitWebView* related, const WindowDefinition& definition,
                                                 const std::string& page_uri, bool later = false);
    ~DesktopWindow() override;

    // ---- Main thread only ----
    WebKitWebView* view() const { return view_; }
    bool alive() const { return window_ != nullptr; }
    // Hands a text to the page's receiver: at once when the page has
    // loaded, once it has when it is loading, and not at all to a page that
    // waits for its first showing (it reads what it shows when it loads).
    void deliver(const std::string& text);
    // Starts loading a page created to load later.
    void load_later_page();
    // Carries out a page operation; answers its JSON value or an error text.
    Result<std::string> apply(const PageOperation& op);
    // Whether the view shows a page of our scheme.
    bool shows_own_page() const;
    void destroy();

    // ---- Window (any thread) ----
    const std::string& label() const override { return label_; }
    Result<bool> is_visible() override;
    Result<PhysicalSize> outer_size() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<void> set_size(LogicalSize size) override;
    Result<void> set_position(PhysicalPosition position) override;
    Result<void> set_focusable(bool focusable) override;
    Result<void> set_ignore_cursor_events(bool ignore) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> set_shadow(bool shadow) override;
    Result<void> set_background_color(Rgba colour) override;
    Result<void> set_webview_background_color(Rgba colour) override;
    Result<void> load_page() override;
    NativeWindow* native() override { return this; }

    // ---- NativeWindow (any thread) ----
    Result<void> show_no_activate() override;
    Result<void> set_no_activate(bool on) override;
    Result<void> bring_to_front() override;

    // GTK's callbacks reach the window through these.
    struct Signals;
    friend struct Signals;

private:
    DesktopWindow(WindowHost& host, const WindowDefinition& definition);

    // Runs `fn` on the main thread with the window alive.
    Result<void> on_main(std::function<void()> fn);
    template <class T>
    Result<T> query(std::function<Result<T>()> fn);

    // Main thread.
    void ensure_page();
    void start_loading();
    void page_loaded();
    void page_process_ended();
    void send(const std::string& text);
    void apply_size(LogicalSize size);
    void present();
    double scale() const;
    std::optional<Monitor> monitor_of(void* gdk_monitor) const;

    struct Press {
        bool held = false;
        unsigned button = 0;
        double x_root = 0, y_root = 0;
        std::uint32_t time = 0;
    };

    // Later: loads when asked to or shown, texts held meanwhile.
    enum class Page { Waiting, Later, Loading, Loaded };

    WindowHost& host_;
    const std::string label_;
    std::string page_uri_;
    Page page_ = Page::Waiting;
    // Texts for a page that is still loading, in order.
    std::vector<std::string> held_;
    // When the page was loaded again after its web process ended.
    std::vector<std::chrono::steady_clock::time_point> reloads_;
    unsigned reload_source_ = 0;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* contents_ = nullptr;
    std::optional<Rgba> background_;
    Press press_;
};

}  // namespace talvo::platform::shell
