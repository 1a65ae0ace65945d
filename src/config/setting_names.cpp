#include "config/setting_names.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/scalars.hpp"
#include "base/unicode.hpp"

namespace talvo {
namespace {

// C0, DEL and, encoded in UTF-8, C1.
bool holds_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

std::optional<std::string> name_problem(std::string_view what, std::string_view name, bool path_separators) {
    if (name.size() > kSettingNameMaxBytes)
        return fmt::format("invalid {}: longer than {} bytes", what, kSettingNameMaxBytes);
    if (holds_control(name)) return fmt::format("invalid {}: it holds a control character", what);
    if (path_separators && name.find_first_of("/\\") != std::string_view::npos)
        return fmt::format("invalid {}: it holds a path separator", what);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> device_id_problem(std::string_view id) { return name_problem("device id", id, false); }
std::optional<std::string> model_id_problem(std::string_view id) { return name_problem("model id", id, true); }
std::optional<std::string> language_problem(std::string_view language) {
    return name_problem("language", language, false);
}

std::optional<std::string> header_setting_problem(std::string_view label, std::string_view value) {
    // What the user is asked to copy again: "Key" for an API Key, "ID" for an App ID.
    const auto last_word = label.substr(label.rfind(' ') + 1);
    const auto trimmed = trim_white_space_and_invisible(value);
    const auto inner = to_scalars(trimmed);
    // A line break pasted into a single-line field arrives as a blank: the
    // key would be kept changed, and hidden in its masked field.
    if (std::ranges::any_of(inner, is_white_space))
        return fmt::format("{} 中间含有空格或换行，请重新复制完整的 {} 后粘贴", label, last_word);
    // A zero-width character or a direction mark copied along from a web
    // page hides even in a plain field: the reason must not send the user
    // looking for a blank.
    if (std::ranges::any_of(inner, is_invisible))
        return fmt::format("{} 中间含有不可见字符，请重新复制完整的 {} 后粘贴", label, last_word);
    if (holds_control(trimmed))
        return fmt::format("{} 含有不可见的控制字符，请重新复制完整的 {} 后粘贴", label, last_word);
    // A request header carries printable ASCII only: anything else (a
    // Hangul filler, a blank braille pattern, a variation selector) would go
    // out as raw bytes no service reads as the key. Told by its place, as
    // many of them show nothing.
    const std::size_t before = scalar_count(value.substr(0, static_cast<std::size_t>(trimmed.data() - value.data())));
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] > 0x20 && inner[i] < 0x7F) continue;
        return fmt::format("{} 的第 {} 个字符（U+{:04X}）不是英文字母、数字或符号，请重新复制完整的 {} 后粘贴", label,
                           before + i + 1, static_cast<std::uint32_t>(inner[i]), last_word);
    }
    return std::nullopt;
}

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

constexpr std::string_view kCompletionsPath = "/chat/completions";
constexpr const char* kAddressExample = "https://api.openai.com/v1";

}  // namespace

std::optional<std::string> service_address_problem(std::string_view address) {
    const auto trimmed = trim_white_space(address);
    if (trimmed.empty()) return std::nullopt;
    if (std::ranges::any_of(to_scalars(trimmed), is_white_space))
        return std::string("API 地址中间含有空格或换行，请重新复制完整的地址后粘贴");
    // As in a key: a zero-width character copied from a web page shows
    // nowhere, and the request then fails with a bad URL.
    if (std::ranges::any_of(to_scalars(trimmed), is_invisible))
        return std::string("API 地址中含有不可见字符，请重新复制完整的地址后粘贴");
    if (holds_control(trimmed)) return std::string("API 地址含有不可见的控制字符，请重新复制完整的地址后粘贴");
    const auto scheme_length = [](std::string_view text) -> std::size_t {
        if (starts_with_ignoring_case(text, "https://")) return 8;
        if (starts_with_ignoring_case(text, "http://")) return 7;
        return 0;
    };
    const std::size_t scheme = scheme_length(trimmed);
    if (scheme == 0) {
        return fmt::format("API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 {}", kAddressExample);
    }
    const std::string_view rest = trimmed.substr(scheme);
    if (scheme_length(rest) != 0 || starts_with_ignoring_case(rest, "http:") || starts_with_ignoring_case(rest, "https:"))
        return fmt::format("API 地址重复了 http:// 或 https://，请只保留一个，如 {}", kAddressExample);
    if (rest.empty() || rest.front() == '/')
        return fmt::format("API 地址缺少主机名，请输入完整的地址，如 {}", kAddressExample);
    auto path = trimmed;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= kCompletionsPath.size() &&
        starts_with_ignoring_case(path.substr(path.size() - kCompletionsPath.size()), kCompletionsPath)) {
        const auto prefix = path.substr(0, path.size() - kCompletionsPath.size());
        return fmt::format("API 地址不要以 /chat/completions 结尾（talvo 会自动加上），请填写 {}", prefix);
    }
    return std::nullopt;
}

std::optional<std::string> changed_setting_names_problem(const AppConfig& live, const AppConfig& next) {
    const auto changed = [](const std::string& before, const std::string& after, auto check) {
        return after != before ? check(after) : std::nullopt;
    };
    const auto header = [](std::string_view label) {
        return [=](std::string_view value) { return header_setting_problem(label, value); };
    };
    if (auto p = changed(live.ai.api_key, next.ai.api_key, header("API Key"))) return p;
    if (auto p = changed(live.ai.base_url, next.ai.base_url, service_address_problem)) return p;
    if (auto p = changed(live.volc_asr.app_id, next.volc_asr.app_id, header("App ID"))) return p;
    if (auto p = changed(live.volc_asr.access_token, next.volc_asr.access_token, header("Access Token"))) return p;
    if (auto p = changed(live.volc_asr.resource_id, next.volc_asr.resource_id, header("Resource ID"))) return p;
    if (next.audio.device_id && next.audio.device_id != live.audio.device_id) {
        if (auto p = device_id_problem(*next.audio.device_id)) return p;
    }
    if (auto p = changed(live.stt.model_id, next.stt.model_id, model_id_problem)) return p;
    if (auto p = changed(live.stt.language, next.stt.language, language_problem)) return p;
    if (auto p = changed(live.general.language, next.general.language, language_problem)) return p;
    if (auto p = changed(live.translation.target_language, next.translation.target_language, language_problem)) return p;
    return std::nullopt;
}

}  // namespace talvo
