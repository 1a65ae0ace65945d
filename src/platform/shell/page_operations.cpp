/*
 * Turns the text of a page's call into a checked PageOperation and decides from a permission set
 * whether a window may make that call. Reading looks the name up in a fixed table, parses the
 * arguments and lets small typed getters fill the fields its kind needs; the first one that fails
 * supplies the error text. The permission check is separate and read_page_operation() does not
 * make it, so a caller has to ask PagePermissions::allows() itself. Nothing here touches a window,
 * and the only state is the two sets inside PagePermissions.
 */
#include "platform/shell/page_operations.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config/json_value.hpp"

namespace talvo::platform::shell {
namespace {

using Kind = PageOperation::Kind;

// The size must match the rows: one too many does not compile, while one too few leaves an entry
// with an empty name and Kind::Show, which an empty operation name would then match.
constexpr std::array<std::pair<std::string_view, Kind>, 12> kOperations{{
    {"window:show", Kind::Show},
    {"window:hide", Kind::Hide},
    {"window:minimize", Kind::Minimize},
    {"window:toggle-maximize", Kind::ToggleMaximize},
    // The double click on a drag region.
    {"window:internal-toggle-maximize", Kind::ToggleMaximize},
    {"window:set-size", Kind::SetSize},
    {"window:set-position", Kind::SetPosition},
    {"window:set-always-on-top", Kind::SetAlwaysOnTop},
    {"window:start-dragging", Kind::StartDragging},
    {"window:start-resize-dragging", Kind::StartResizeDragging},
    {"window:current-monitor", Kind::CurrentMonitor},
    {"window:scale-factor", Kind::ScaleFactor},
}};

// Matched exactly, including case: "NorthEast" is found, "northeast" is not.
constexpr std::array<std::pair<std::string_view, ResizeDirection>, 8> kDirections{{
    {"East", ResizeDirection::East},
    {"North", ResizeDirection::North},
    {"NorthEast", ResizeDirection::NorthEast},
    {"NorthWest", ResizeDirection::NorthWest},
    {"South", ResizeDirection::South},
    {"SouthEast", ResizeDirection::SouthEast},
    {"SouthWest", ResizeDirection::SouthWest},
    {"West", ResizeDirection::West},
}};

std::string invalid(std::string_view operation, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for operation `{}`: expected {}", key, operation, expected);
}

// Reads args[key] through `get`; false with `error` set when it is missing or
// of another kind.
template <class T, class Get>
bool read(const json::Value& args, std::string_view operation, std::string_view key, std::string_view expected,
          Get get, T& out, std::string& error) {
    // Arguments that are not an object, such as [1], take the end iterator and so are reported
    // like a missing key.
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    // A getter may write `out` before it refuses the value, so `out` means nothing after a false
    // return.
    if (it == args.end() || !get(*it, out)) {
        error = invalid(operation, key, expected);
        return false;
    }
    return true;
}

bool get_number(const json::Value& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    // JSON has no infinity, but this keeps any non-finite double out of window geometry.
    return std::isfinite(out);
}

// Zero passes and -1 is refused. Positions use get_number instead, since a window may lie at
// negative coordinates.
bool get_size(const json::Value& v, double& out) { return get_number(v, out) && out >= 0; }

bool get_bool(const json::Value& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool get_direction(const json::Value& v, ResizeDirection& out) {
    if (!v.is_string()) return false;
    const auto& name = v.get_ref<const std::string&>();
    for (auto [n, d] : kDirections) {
        if (n == name) {
            out = d;
            return true;
        }
    }
    return false;
}

}  // namespace

// Tests the form of the name only; a name with a colon may still be unknown to
// read_page_operation().
bool is_page_operation(std::string_view name) { return name.find(':') != std::string_view::npos; }

// One malformed entry fails the whole set, so no partly filled permissions are returned. Empty
// lists are accepted and allow nothing.
Result<PagePermissions> PagePermissions::from_permission_set(std::string_view json_text) {
    auto v = json::parse_value(json_text);
    if (!v) return v.take_error();
    if (!v->is_object()) return AppError::config("the permission set is no object");
    PagePermissions p;
    const auto windows = v->find("windows");
    if (windows == v->end() || !windows->is_array()) return AppError::config("the permission set names no windows");
    for (const auto& w : *windows) {
        if (!w.is_string()) return AppError::config("a window of the permission set is no text");
        p.windows_.insert(w.get<std::string>());
    }
    const auto groups = v->find("operations");
    if (groups == v->end() || !groups->is_object()) {
        return AppError::config("the permission set names no operations");
    }
    for (const auto& [group, names] : groups->items()) {
        if (!names.is_array()) return AppError::config("the operations of " + group + " are no list");
        for (const auto& n : names) {
            if (!n.is_string()) return AppError::config("an operation of " + group + " is no text");
            // Group and name are joined into the full form that calls use: "show" under "window"
            // is stored as "window:show". Names are not compared with kOperations, and duplicates
            // collapse in the set.
            p.operations_.insert(group + ":" + n.get<std::string>());
        }
    }
    return p;
}

// The two sets are independent: each listed window may call every listed operation. Anything not
// listed is refused.
bool PagePermissions::allows(std::string_view window, std::string_view operation) const {
    return windows_.contains(window) && operations_.contains(operation);
}

std::string PagePermissions::refusal(std::string_view window, std::string_view operation) {
    return fmt::format("operation `{}` is not allowed for window `{}`", operation, window);
}

std::string unavailable_operation(std::string_view operation) {
    return fmt::format("operation `{}` is not available in this shell", operation);
}

// Has three outcomes: an operation, an empty optional for an unknown name, and an error for
// arguments that do not fit.
Result<std::optional<PageOperation>> read_page_operation(std::string_view name, std::string_view args_json) {
    PageOperation op;
    bool known = false;
    for (auto [n, k] : kOperations) {
        if (n == name) {
            op.kind = k;
            known = true;
            break;
        }
    }
    // Comes before the arguments are parsed, so an unknown name gives none even when its arguments
    // are not JSON.
    if (!known) return std::optional<PageOperation>();

    // Empty text counts as an empty object, which suits operations without arguments;
    // window:set-size then fails on the missing "width".
    json::Value args = json::Value::object();
    if (!args_json.empty()) {
        auto parsed = json::parse_value(args_json);
        if (!parsed) return IoError::other(fmt::format("invalid args for operation `{}`: not JSON", name));
        args = std::move(*parsed);
    }
    std::string error;
    bool ok = true;
    switch (op.kind) {
        case Kind::SetSize:
            // The && stops at the first failure, so one error is reported. With
            // {"width":800,"height":-1} the width is stored, then the height is refused and the
            // error names "height".
            ok = read(args, name, "width", "a number of logical pixels", get_size, op.size.width, error) &&
                 read(args, name, "height", "a number of logical pixels", get_size, op.size.height, error);
            break;
        case Kind::SetPosition:
            ok = read(args, name, "x", "a number of logical pixels", get_number, op.x, error) &&
                 read(args, name, "y", "a number of logical pixels", get_number, op.y, error);
            break;
        case Kind::SetAlwaysOnTop:
            ok = read(args, name, "value", "a boolean", get_bool, op.value, error);
            break;
        case Kind::StartResizeDragging:
            ok = read(args, name, "direction", "one of the eight compass directions", get_direction, op.direction,
                      error);
            break;
        // These kinds ignore their arguments, though the text must still have parsed as JSON
        // above.
        default:
            break;
    }
    if (!ok) return IoError::other(error);
    return std::optional<PageOperation>(op);
}

// Audio together with video or display is refused as a whole, not cut down to the audio.
bool capture_allowed(const CaptureRequest& r) { return r.own_page && r.audio && !r.video && !r.display; }

// Passes the monitor's numbers on without scaling them. No monitor gives the text null, which is
// itself valid JSON for an answer's value.
std::string monitor_json(const std::optional<Monitor>& monitor) {
    if (!monitor) return "null";
    json::Value v = json::Value::object();
    v["position"] = {{"x", monitor->position.x}, {"y", monitor->position.y}};
    v["size"] = {{"width", monitor->size.width}, {"height", monitor->size.height}};
    v["scaleFactor"] = monitor->scale_factor;
    return json::to_compact(v);
}

}  // namespace talvo::platform::shell
