#include "tools/tool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "config/error.hpp"

namespace talvo {

ToolDefinition Tool::definition() const {
    ToolDefinition d;
    d.type = "function";
    d.function.name = std::string(name());
    d.function.description = std::string(description());
    d.function.parameters = parameters();
    return d;
}

runtime::Task<std::optional<CallCard>> Tool::card_for(const json::Value&) const { co_return std::nullopt; }

std::optional<std::string> home_expanded_path(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    std::string home;
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
        home = env;
    } else if (const struct passwd* account = ::getpwuid(::getuid()); account && account->pw_dir &&
                                                                        account->pw_dir[0] == '/') {
        home = account->pw_dir;
    } else {
        return std::nullopt;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (path.size() == 1) return home;
    if (home == "/") home.clear();  // "/" + "/x", not "//x"
    return home + path.substr(1);
}

std::optional<std::string> absolute_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    std::string base = std::filesystem::current_path(ec).string();
    if (ec || base.empty()) return std::nullopt;
    std::string_view rest = path;
    while (rest == "." || rest.starts_with("./")) {
        rest.remove_prefix(std::min<std::size_t>(rest.size(), 2));
        while (rest.starts_with('/')) rest.remove_prefix(1);
    }
    if (rest.empty()) return base;
    if (base != "/") base += '/';
    return base + std::string(rest);
}

std::optional<std::string> acting_path(const std::string& path) {
    auto expanded = home_expanded_path(path);
    if (!expanded) return std::nullopt;
    return absolute_path(*expanded);
}

const std::string* string_argument(const json::Value& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::optional<std::string> undeclared_argument(const Tool& tool, const json::Value& args) {
    if (!args.is_object()) return std::nullopt;
    const json::Value schema = tool.parameters();
    const json::Value* declared = nullptr;
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) declared = &*it;
    for (const auto& [key, value] : args.items()) {
        if (!declared || !declared->contains(key)) return key;
    }
    return std::nullopt;
}

std::string bounded_result(std::string text) {
    if (text.size() <= kLongestResultBytes) return text;
    const std::size_t total = text.size();
    std::size_t kept = kLongestResultBytes;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
    text.resize(kept);
    text += fmt::format("\n\n[cut: the first {} of {} bytes are shown]", kept, total);
    return text;
}

std::optional<std::string> address_refusal(std::string_view address) {
    if (holds_nul(address)) return std::string(kNulByteText);
    const std::optional<char32_t> control = first_control_character(address);
    if (!control) return std::nullopt;
    return fmt::format("control character U+{:04X} in address", static_cast<std::uint32_t>(*control));
}

void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
    std::string key(tool->name());
    if (tools_.contains(key)) {
        // Only the fixed start-up list registers tools, so this is a
        // programming error: stop before the application runs with it.
        std::fprintf(stderr, "duplicate tool registration: %s\n", key.c_str());
        std::abort();
    }
    tools_.emplace(std::move(key), std::shared_ptr<const Tool>(std::move(tool)));
}

std::shared_ptr<const Tool> ToolRegistry::get(std::string_view name) const {
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
    std::vector<const std::string*> names;
    names.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) names.push_back(&name);
    // The map's order changes between runs; a sorted list keeps requests alike.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    std::vector<ToolDefinition> out;
    out.reserve(names.size());
    for (const std::string* name : names) out.push_back(tools_.at(*name)->definition());
    return out;
}

}  // namespace talvo
