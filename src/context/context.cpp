#include "context/context.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/logging.hpp"

namespace talvo::context {
namespace {

constexpr std::string_view kLog = "talvo_lib::context";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], or 0 when none starts
// there (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    if (i + len > s.size()) return 0;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Platform text as UTF-8: each byte that starts no valid sequence becomes
// U+FFFD. At most `max_units` UTF-16 units are kept, whole characters only.
std::string clean_text(std::string_view raw, std::size_t max_units = SIZE_MAX) {
    std::string out;
    std::size_t units = 0;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t len = valid_sequence(raw, i);
        const std::string_view piece = len ? raw.substr(i, len) : kReplacement;
        const std::size_t piece_units = len == 4 ? 2 : 1;
        if (units + piece_units > max_units) break;
        units += piece_units;
        out += piece;
        i += len ? len : 1;
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = valid_sequence(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The first `max_chars` characters of UTF-8 text and whether it was longer.
std::pair<std::string_view, bool> char_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return {s.substr(0, i), true};
        ++chars;
    }
    return {s, false};
}

}  // namespace

std::string app_name_from_image_path(const std::filesystem::path& image) {
    std::string stem = image.stem().string();
    return valid_utf8(stem) ? stem : std::string();
}

ForegroundContext capture_foreground_context(platform::window::WindowSystem& windows,
                                             platform::window::WindowHandle window, bool want_selection,
                                             platform::focus::FocusProbe* focus) {
    ForegroundContext ctx;
    if (window != 0) {
        if (auto title = windows.window_title(window)) {
            ctx.window_title = clean_text(*title, kTitleMaxUtf16Units);
        } else {
            log::debug(kLog, "Window title unreadable: {}", title.error().display());
        }
        auto pid = windows.window_process_id(window);
        if (!pid) log::debug(kLog, "Window process unknown: {}", pid.error().display());
        if (pid && *pid != 0) {
            if (auto image = windows.process_image_path(*pid)) {
                ctx.app_name = app_name_from_image_path(*image);
            } else {
                log::debug(kLog, "Process image unreadable: {}", image.error().display());
            }
        }
    }
    if (!want_selection || !focus) return ctx;
    if (auto selection = focus->focused_selection()) {
        if (*selection) {
            std::string text = clean_text(**selection);
            if (!text.empty()) ctx.selected_text = std::move(text);
        }
    } else {
        log::debug(kLog, "Selected text unreadable: {}", selection.error().display());
    }
    return ctx;
}

std::optional<std::string> format_context_section(const ForegroundContext& context) {
    std::vector<std::string> lines;
    if (!context.app_name.empty()) {
        lines.push_back(context.window_title.empty()
                            ? fmt::format("- 应用：{}", context.app_name)
                            : fmt::format("- 应用：{}（{}）", context.app_name, context.window_title));
    } else if (!context.window_title.empty()) {
        lines.push_back(fmt::format("- 窗口：{}", context.window_title));
    }
    if (context.selected_text && !context.selected_text->empty()) {
        const auto [head, cut] = char_prefix(*context.selected_text, kSelectionMaxChars);
        lines.push_back(cut ? fmt::format("- 选中文本：{}…", head) : fmt::format("- 选中文本：{}", head));
    }
    if (lines.empty()) return std::nullopt;
    return fmt::format("## 当前上下文\n{}", fmt::join(lines, "\n"));
}

}  // namespace talvo::context
