/*
 * Turns the JSON text of the window definitions into the Context the shells start from. Plain
 * records mirror the text, and a Describe specialisation for each record ties its JSON keys to its
 * members. context_from_definitions parses the whole text first and passes a parse error straight
 * back, then copies the application's fields and runs the windows through to_definition. The two
 * window lists differ in their fallback: start-up windows get the parsed common record, run-time
 * windows a default-built CommonEntry.
 */
#include "platform/shell/definitions.hpp"

#include "config/json_codec.hpp"

// The file's own shape; what the shells do not use is skipped. A named
// namespace: the described records' functions are not all used here.
namespace talvo::platform::shell::file {

struct TrayIconEntry {
    std::string id;
};
struct SecurityEntry {
    // When this is absent the Context carries no policy, and the desktop shell then sends a policy
    // header only if its options supply one.
    std::optional<std::string> csp;
};
struct AppEntry {
    std::string product_name;
    std::string identifier;
    std::optional<TrayIconEntry> tray_icon;
    std::optional<SecurityEntry> security;
};
// These initialisers also serve the run-time windows, which are converted with a default-built
// CommonEntry: decorated, opaque and visible unless they say otherwise. Changing one here changes
// those windows too.
struct CommonEntry {
    bool decorations = true;
    bool transparent = false;
    bool visible = true;
};
struct WindowEntry {
    std::string label;
    std::string title;
    std::string url;
    double width = 0, height = 0;
    // Optional, because 0 is a legitimate coordinate: an absent x must stay distinct from a window
    // placed at the left edge.
    std::optional<double> min_width, min_height, x, y;
    bool center = false;
    bool resizable = true;
    bool focus = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
    bool accept_first_mouse = false;
    bool shadow = true;
    // Three states: absent takes the fallback, while true or false overrides it. A plain bool
    // could not tell an explicit false from a missing field.
    std::optional<bool> decorations, transparent, visible;
    bool load_page_when_shown = false;
};
struct DefinitionsFile {
    AppEntry app;
    CommonEntry common;
    std::vector<WindowEntry> windows;
    std::vector<WindowEntry> runtime_windows;
};

TALVO_JSON_DECLARE(TrayIconEntry);
TALVO_JSON_DECLARE(SecurityEntry);
TALVO_JSON_DECLARE(AppEntry);
TALVO_JSON_DECLARE(CommonEntry);
TALVO_JSON_DECLARE(WindowEntry);
TALVO_JSON_DECLARE(DefinitionsFile);

}  // namespace talvo::platform::shell::file

namespace talvo::json {

using namespace talvo::platform::shell::file;

template <>
struct Describe<TrayIconEntry> {
    using R = TrayIconEntry;
    static constexpr auto desc = record<R>("TrayIcon", field("id", &R::id));
};

template <>
struct Describe<SecurityEntry> {
    using R = SecurityEntry;
    static constexpr auto desc = record<R>("Security", field("csp", &R::csp));
};

template <>
struct Describe<AppEntry> {
    using R = AppEntry;
    static constexpr auto desc = record<R>("App",
                                           field("productName", &R::product_name),
                                           field("identifier", &R::identifier),
                                           field("trayIcon", &R::tray_icon),
                                           field("security", &R::security));
};

template <>
struct Describe<CommonEntry> {
    using R = CommonEntry;
    static constexpr auto desc = record<R>("Common",
                                           field("decorations", &R::decorations).or_default(),
                                           field("transparent", &R::transparent).or_default(),
                                           field("visible", &R::visible).or_default());
};

template <>
struct Describe<WindowEntry> {
    using R = WindowEntry;
    // A key here is the spelling the JSON text uses, so renaming a member leaves the format alone.
    // The second decorations, transparent and visible have no or_default because their absence
    // must reach to_definition as an empty optional.
    static constexpr auto desc =
        record<R>("Window",
                  field("label", &R::label),
                  field("title", &R::title),
                  field("url", &R::url),
                  field("width", &R::width),
                  field("height", &R::height),
                  field("minWidth", &R::min_width),
                  field("minHeight", &R::min_height),
                  field("x", &R::x),
                  field("y", &R::y),
                  field("center", &R::center).or_default(),
                  field("resizable", &R::resizable).or_default(),
                  field("focus", &R::focus).or_default(),
                  field("alwaysOnTop", &R::always_on_top).or_default(),
                  field("skipTaskbar", &R::skip_taskbar).or_default(),
                  field("visibleOnAllWorkspaces", &R::visible_on_all_workspaces).or_default(),
                  field("acceptFirstMouse", &R::accept_first_mouse).or_default(),
                  field("shadow", &R::shadow).or_default(),
                  field("decorations", &R::decorations),
                  field("transparent", &R::transparent),
                  field("visible", &R::visible),
                  field("loadPageWhenShown", &R::load_page_when_shown).or_default());
};

template <>
struct Describe<DefinitionsFile> {
    using R = DefinitionsFile;
    static constexpr auto desc = record<R>("Definitions",
                                           field("app", &R::app),
                                           field("common", &R::common).or_default(),
                                           field("windows", &R::windows),
                                           field("runtimeWindows", &R::runtime_windows).or_default());
};

}  // namespace talvo::json

namespace talvo::platform::shell::file {

TALVO_JSON_DEFINE(TrayIconEntry)
TALVO_JSON_DEFINE(SecurityEntry)
TALVO_JSON_DEFINE(AppEntry)
TALVO_JSON_DEFINE(CommonEntry)
TALVO_JSON_DEFINE(WindowEntry)
TALVO_JSON_DEFINE(DefinitionsFile)

}  // namespace talvo::platform::shell::file

namespace talvo::platform::shell {
namespace {

using namespace file;

// Merges one window with its fallback. With common visible = false and decorations = true, a
// window that gives just visible = true comes out visible and decorated. The fields outside the
// common record are copied as parsed.
WindowDefinition to_definition(const WindowEntry& w, const CommonEntry& common) {
    WindowDefinition d;
    d.label = w.label;
    d.title = w.title;
    d.url = w.url;
    d.inner_size = {w.width, w.height};
    // Half a minimum is dropped: minWidth 400 without minHeight sets no minimum size at all.
    if (w.min_width && w.min_height) d.min_inner_size = LogicalSize{*w.min_width, *w.min_height};
    if (w.x && w.y) d.position = std::pair{*w.x, *w.y};  // used only when both are there
    d.center = w.center;
    d.resizable = w.resizable;
    d.focus = w.focus;
    d.always_on_top = w.always_on_top;
    d.skip_taskbar = w.skip_taskbar;
    d.visible_on_all_workspaces = w.visible_on_all_workspaces;
    d.accept_first_mouse = w.accept_first_mouse;
    d.shadow = w.shadow;
    d.decorations = w.decorations.value_or(common.decorations);
    d.transparent = w.transparent.value_or(common.transparent);
    d.visible = w.visible.value_or(common.visible);
    d.load_page_when_shown = w.load_page_when_shown;
    return d;
}

}  // namespace

// Nothing is returned in part: the Context is filled after the whole text has parsed.
Result<Context> context_from_definitions(std::string_view windows_json) {
    auto file = json::from_text<DefinitionsFile>(windows_json);
    if (!file) return file.take_error();
    Context ctx;
    ctx.identifier = file->app.identifier;
    ctx.product_name = file->app.product_name;
    // Without this id the desktop shell creates no tray icon.
    if (file->app.tray_icon) ctx.tray_icon_id = file->app.tray_icon->id;
    if (file->app.security) ctx.content_security_policy = file->app.security->csp;
    // The order of the list is kept and matters: the desktop shell makes the windows in this order
    // and picks from it the one whose page loads first.
    for (const auto& w : file->windows) ctx.windows.push_back(to_definition(w, file->common));
    // Made on request as the shell's ordinary windows: the common fields of
    // the start-up windows are not theirs.
    for (const auto& w : file->runtime_windows) ctx.runtime_windows.push_back(to_definition(w, CommonEntry{}));
    return ctx;
}

}  // namespace talvo::platform::shell
