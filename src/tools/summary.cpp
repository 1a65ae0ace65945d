#include "tools/summary.hpp"

#include <optional>

#include <fmt/format.h>

#include "config/json_value.hpp"
#include "tools/tool.hpp"
#include "tools/url_target.hpp"

namespace talvo {
namespace {

// Lengths in characters that keep a summary of a tool that does not ask to
// one line: a whole text, path, address or name gets the most room, text
// behind a prefix or between quotes a little less, a path beside its size
// less again, and each of the two paths of a move less than half.
constexpr std::size_t kWhole = 100;
constexpr std::size_t kShort = 80;
constexpr std::size_t kPathWithSize = 60;
constexpr std::size_t kMovePath = 40;

// Ends a text that was cut, so nobody takes the part for the whole.
constexpr std::string_view kCutMark = "…";

const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::string shorten(std::string_view text, std::size_t n) {
    std::string kept = truncate_chars(text, n);
    if (kept.size() < text.size()) kept += kCutMark;
    return kept;
}

std::string quoted(const std::string& text) { return "\"" + shorten(text, kShort) + "\""; }

// write_file's size: the content's bytes when it is a text, else none.
std::size_t content_bytes(const json::Value& args) {
    const json::Value* content = member(args, "content");
    return content && content->is_string() ? content->get_ref<const std::string&>().size() : 0;
}

std::optional<std::string> run_command_summary(const json::Value& args) {
    const std::string* command = string_argument(args, "command");
    if (!command) return std::nullopt;
    // The folder in front, as a prompt shows it: the command stays last.
    // Without one it runs in talvo's own working folder.
    const std::string* dir = string_argument(args, "working_dir");
    if (auto shown = absolute_path(dir ? *dir : std::string(".")); shown || dir) {
        return fmt::format("{} $ {}", shown ? *shown : *dir, *command);
    }
    return "$ " + *command;
}

// A path as the file tools will take it: "~/" shown as the home folder, a
// relative one from the working folder.
std::string shown_path(const std::string& path) { return acting_path(path).value_or(path); }

// The path and size, then on the lines below what the file will hold: a
// script written now and run later runs what the user saw.
std::optional<std::string> write_file_summary(const json::Value& args) {
    const std::string* path = string_argument(args, "path");
    if (!path) return std::nullopt;
    std::string summary = fmt::format("{} ({}B)", shown_path(*path), content_bytes(args));
    if (const std::string* content = string_argument(args, "content"); content && !content->empty()) {
        summary += "\n" + *content;
    }
    return summary;
}

// The string argument `key` whole behind the prefix; none without it.
std::optional<std::string> whole_argument(const json::Value& args, const char* key, std::string_view prefix = {}) {
    const std::string* value = string_argument(args, key);
    if (!value) return std::nullopt;
    return std::string(prefix) + *value;
}

std::optional<std::string> delete_path_summary(const json::Value& args) {
    const std::string* path = string_argument(args, "path");
    if (!path) return std::nullopt;
    return shown_path(*path);
}

std::optional<std::string> move_path_summary(const json::Value& args) {
    const std::string* destination = string_argument(args, "destination");
    if (!destination) return std::nullopt;
    const std::string* source = string_argument(args, "source");
    return fmt::format("{} \u2192 {}", source ? shown_path(*source) : "?", shown_path(*destination));
}

// The tools that send their argument off the machine, asked about when it
// carries what the machine gave: the address, name or search whole.
std::optional<std::string> url_summary(const json::Value& args) { return whole_argument(args, "url"); }
// open_url turns a bare word into a search: the address it will open.
std::optional<std::string> open_url_summary(const json::Value& args) {
    const std::string* url = string_argument(args, "url");
    if (!url) return std::nullopt;
    return resolve_url_target(*url);
}
std::optional<std::string> open_app_summary(const json::Value& args) { return whole_argument(args, "name"); }
std::optional<std::string> web_search_summary(const json::Value& args) {
    return whole_argument(args, "query", "搜索: ");
}

struct AskingTool {
    std::string_view name;
    std::optional<std::string> (*summarize)(const json::Value&);
};

// The tools that ask before they run, each summarised from what it reads.
constexpr AskingTool kAskingTools[] = {
    {"run_command", run_command_summary},
    {"write_file", write_file_summary},
    {"delete_path", delete_path_summary},
    {"move_path", move_path_summary},
    {"open_url", open_url_summary},
    {"web_fetch", url_summary},
    {"open_app", open_app_summary},
    {"web_search", web_search_summary},
};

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

std::string summarize_call(std::string_view tool, std::string_view arguments) {
    for (const AskingTool& asking : kAskingTools) {
        if (asking.name != tool) continue;
        auto parsed = json::parse_value(arguments);
        if (!parsed) return std::string(arguments);
        return asking.summarize(*parsed).value_or(std::string(arguments));
    }
    return summarize_arguments(arguments);
}

std::string summarize_arguments(std::string_view arguments) {
    auto parsed = json::parse_value(arguments);
    if (!parsed) return shorten(arguments, kWhole);
    const json::Value& v = *parsed;

    if (auto* command = string_argument(v, "command")) return "$ " + shorten(*command, kShort);
    if (auto* path = string_argument(v, "path")) {
        if (member(v, "content")) return fmt::format("{} ({}B)", shorten(*path, kPathWithSize), content_bytes(v));
        return shorten(*path, kWhole);
    }
    if (auto* destination = string_argument(v, "destination")) {
        auto* source = string_argument(v, "source");
        return fmt::format("{} \u2192 {}", source ? shorten(*source, kMovePath) : "?",
                           shorten(*destination, kMovePath));
    }
    if (auto* url = string_argument(v, "url")) return shorten(*url, kWhole);
    if (auto* name = string_argument(v, "name")) return shorten(*name, kWhole);
    if (auto* text = string_argument(v, "text")) return quoted(*text);
    if (auto* query = string_argument(v, "query")) return "搜索: " + shorten(*query, kShort);
    if (auto* content = string_argument(v, "content")) return quoted(*content);
    return shorten(arguments, kWhole);
}

}  // namespace talvo
