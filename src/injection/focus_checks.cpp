#include "injection/focus_checks.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "base/logging.hpp"
#include "base/unicode.hpp"

namespace talvo::injection {
namespace {

constexpr std::string_view kLog = "talvo_lib::injection::focus";

using Row = std::pair<ControlType, bool>;
constexpr std::array kControlTypes = {
    Row{ControlType::Edit, true},         Row{ControlType::Document, true},
    Row{ControlType::Button, false},      Row{ControlType::CheckBox, false},
    Row{ControlType::Hyperlink, false},   Row{ControlType::Menu, false},
    Row{ControlType::MenuBar, false},     Row{ControlType::MenuItem, false},
    Row{ControlType::ProgressBar, false}, Row{ControlType::RadioButton, false},
    Row{ControlType::Slider, false},      Row{ControlType::StatusBar, false},
    Row{ControlType::TabItem, false},     Row{ControlType::ToolBar, false},
    Row{ControlType::TreeItem, false},    Row{ControlType::Window, false},
    Row{ControlType::TitleBar, false},    Row{ControlType::Separator, false},
};

constexpr std::array<std::string_view, 3> kTextRoles = {"textbox", "combobox", "searchbox"};
constexpr std::array<std::string_view, 24> kNonTextRoles = {
    "log",      "row",      "img",      "list",      "main",       "feed",        "grid",         "tree",
    "none",     "table",    "region",   "banner",    "figure",     "article",     "listitem",     "gridcell",
    "treeitem", "tabpanel", "rowheader", "navigation", "contentinfo", "columnheader", "presentation", "complementary"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& roles, std::string_view role) {
    for (const auto r : roles) {
        if (r == role) return true;
    }
    return false;
}

constexpr std::string_view kBrowserClassPrefix = "Chrome_";

bool text_control(const FocusedElement& e) {
    return !e.terminal && (e.control_type == ControlType::Edit || e.control_type == ControlType::Document);
}

// A question to the probe on the blocking pool; none when it ran out of time
// or the job failed.
template <class T>
runtime::Task<std::optional<T>> ask_bounded(std::function<T()> job) {
    auto blocking = runtime::spawn_blocking(std::move(job));
    auto joined = co_await runtime::timeout(kFocusProbeLimit, std::move(blocking));
    if (!joined) {
        log::warn(kLog, "focus probe did not answer within {}ms", kFocusProbeLimit.count());
        co_return std::nullopt;
    }
    if (!*joined) co_return std::nullopt;
    co_return std::move(*joined).value();
}

runtime::Task<std::optional<Result<FocusedElement>>> probe_bounded(std::shared_ptr<platform::focus::FocusProbe> probe) {
    return ask_bounded<Result<FocusedElement>>([probe] { return probe->focused_element(); });
}

}  // namespace

std::optional<bool> control_type_answer(ControlType type) {
    for (const auto& [t, answer] : kControlTypes) {
        if (t == type) return answer;
    }
    return std::nullopt;
}

std::optional<bool> chrome_indicates_text(const FocusedElement& e) {
    if (!e.window_class || e.window_class->empty()) return std::nullopt;
    const std::string& cls = *e.window_class;
    if (cls.rfind(kBrowserClassPrefix, 0) != 0) return std::nullopt;
    log::debug(kLog, "chrome_indicates_text: class={}", cls);

    const bool pattern = e.text_edit_pattern.value_or(false);
    log::debug(kLog, "chrome_indicates_text: TextEditPattern={}", pattern);
    if (pattern) return true;

    if (e.aria_role) {
        const std::string role = to_lower_full(*e.aria_role);
        log::debug(kLog, "chrome_indicates_text: aria_role={}", role);
        if (listed(kTextRoles, role)) return true;
        if (listed(kNonTextRoles, role)) {
            log::debug(kLog, "chrome_indicates_text: non-text ARIA role → false");
            return false;
        }
    }

    // An unknown input-method context counts as present: doubt.
    const bool ime = e.ime_context.value_or(true);
    log::debug(kLog, "chrome_indicates_text: ime_context={}", ime);
    if (ime) {
        log::debug(kLog, "chrome_indicates_text: inconclusive → None");
        return std::nullopt;
    }
    return false;
}

bool is_text_input(const Result<FocusedElement>& probed) {
    if (!probed) return true;
    const FocusedElement& e = *probed;
    if (e.terminal || !e.control_type) return true;
    if (auto answer = control_type_answer(*e.control_type)) return *answer;
    return chrome_indicates_text(e).value_or(true);
}

FocusTarget focus_target(const Result<FocusedElement>& probed, const std::optional<platform::focus::WindowClass>& window) {
    const PasteChord chord = paste_chord_for(probed, window);
    FocusTarget target;
    target.text_input = into_terminal(chord) || is_text_input(probed);
    target.chord = chord;
    // A terminal's screen is no field: its length says nothing of the paste.
    if (!into_terminal(chord)) target.text_len = focused_text_length(probed);
    return target;
}

std::optional<std::size_t> focused_text_length(const Result<FocusedElement>& probed) {
    if (!probed || !text_control(*probed) || !probed->value) return std::nullopt;
    return scalar_count(*probed->value);
}

std::optional<std::string> focused_text(const Result<FocusedElement>& probed) {
    if (!probed || !text_control(*probed) || !probed->value) return std::nullopt;
    return *probed->value;
}

runtime::Task<bool> is_text_input_focused(std::shared_ptr<platform::focus::FocusProbe> probe) {
    auto probed = co_await probe_bounded(std::move(probe));
    co_return !probed || is_text_input(*probed);
}

runtime::Task<FocusTarget> focus_pre_check(std::shared_ptr<platform::focus::FocusProbe> probe) {
    using Class = std::optional<platform::focus::WindowClass>;
    auto asking = ask_bounded<Class>([probe] { return probe->focused_window_class(); });
    auto window = co_await std::move(asking);
    auto probing = probe_bounded(std::move(probe));
    auto probed = co_await std::move(probing);
    const Class cls = window ? std::move(*window) : std::nullopt;
    if (!probed) co_return focus_target(AppError::injection("the focus probe did not answer"), cls);
    co_return focus_target(*probed, cls);
}

runtime::Task<std::optional<std::size_t>> focus_text_len(std::shared_ptr<platform::focus::FocusProbe> probe) {
    auto probed = co_await probe_bounded(std::move(probe));
    if (!probed) co_return std::nullopt;
    co_return focused_text_length(*probed);
}

runtime::Task<std::optional<std::string>> focus_read_text(std::shared_ptr<platform::focus::FocusProbe> probe) {
    auto probed = co_await probe_bounded(std::move(probe));
    if (!probed) co_return std::nullopt;
    co_return focused_text(*probed);
}

runtime::Task<std::optional<FocusedField>> focus_read_field(std::shared_ptr<platform::focus::FocusProbe> probe) {
    auto probed = co_await probe_bounded(std::move(probe));
    if (!probed) co_return std::nullopt;
    auto text = focused_text(*probed);
    if (!text) co_return std::nullopt;
    co_return FocusedField{std::move(*text), (*probed)->top_level_window};
}

}  // namespace talvo::injection
