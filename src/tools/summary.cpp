#include "tools/summary.hpp"

#include <fmt/format.h>

#include "config/json_value.hpp"
#include "tools/tool.hpp"

namespace talvo {
namespace {

// Lengths in characters that keep the summary to one line of the
// confirmation card: a whole text, path, address or name gets the most room,
// text behind a prefix or between quotes a little less, a path beside its
// size less again, and each of the two paths of a move less than half.
constexpr std::size_t kWhole = 100;
constexpr std::size_t kShort = 80;
constexpr std::size_t kPathWithSize = 60;
constexpr std::size_t kMovePath = 40;

const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::string quoted(const std::string& text) { return "\"" + truncate_chars(text, kShort) + "\""; }

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (lead && chars++ == n) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string summarize_arguments(std::string_view arguments) {
    auto parsed = json::parse_value(arguments);
    if (!parsed) return truncate_chars(arguments, kWhole);
    const json::Value& v = *parsed;

    if (auto* command = string_argument(v, "command")) return "$ " + truncate_chars(*command, kShort);
    if (auto* path = string_argument(v, "path")) {
        if (auto* content = member(v, "content")) {
            const std::size_t bytes = content->is_string() ? content->get_ref<const std::string&>().size() : 0;
            return fmt::format("{} ({}B)", truncate_chars(*path, kPathWithSize), bytes);
        }
        return truncate_chars(*path, kWhole);
    }
    if (auto* destination = string_argument(v, "destination")) {
        auto* source = string_argument(v, "source");
        return fmt::format("{} \u2192 {}", source ? truncate_chars(*source, kMovePath) : "?",
                           truncate_chars(*destination, kMovePath));
    }
    if (auto* url = string_argument(v, "url")) return truncate_chars(*url, kWhole);
    if (auto* name = string_argument(v, "name")) return truncate_chars(*name, kWhole);
    if (auto* text = string_argument(v, "text")) return quoted(*text);
    if (auto* query = string_argument(v, "query")) return "搜索: " + truncate_chars(*query, kShort);
    if (auto* content = string_argument(v, "content")) return quoted(*content);
    return truncate_chars(arguments, kWhole);
}

}  // namespace talvo
