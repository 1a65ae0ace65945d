#include "tools/local_text.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/unicode.hpp"

namespace talvo {
namespace {

constexpr std::string_view kLocalSources[] = {
    "read_file",       "list_directory", "get_clipboard", "run_command",
    "memory_set_core", "memory_save",    "memory_recall", "memory_forget",
};
constexpr std::string_view kOutward[] = {"open_url", "open_app", "web_search", "web_fetch"};

bool listed(std::span<const std::string_view> names, std::string_view tool) {
    return std::find(names.begin(), names.end(), tool) != names.end();
}

}  // namespace

bool returns_local_text(std::string_view tool) { return listed(kLocalSources, tool); }

bool sends_arguments_out(std::string_view tool) { return listed(kOutward, tool); }

runtime::Task<void> keep_local_text(LocalTexts texts, std::string text) {
    if (!texts || trim_white_space(text).empty()) co_return;
    auto guard = co_await texts->lock();
    if (guard->empty()) guard->push_back(std::move(text));
}

runtime::Task<bool> holds_local_text(LocalTexts texts) {
    if (!texts) co_return false;
    auto guard = co_await texts->lock();
    co_return !guard->empty();
}

}  // namespace talvo
