#include "tools/local_text.hpp"

#include <algorithm>
#include <list>
#include <numeric>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/scalars.hpp"
#include "base/unicode.hpp"

namespace talvo {
namespace {

constexpr std::string_view kLocalSources[] = {
    "read_file",       "list_directory", "get_clipboard", "run_command",
    "memory_set_core", "memory_save",    "memory_recall", "memory_forget",
};
constexpr std::string_view kOutward[] = {"open_url", "open_app", "web_search", "web_fetch"};

// Up to this many string values are joined in every order (a text split
// across arguments may be put back together either way); more are joined
// in key order only.
constexpr std::size_t kPiecesJoinedInEveryOrder = 4;
// How often a text is percent-decoded again: an address may encode the
// percent signs of an encoding.
constexpr int kDecodings = 3;

bool listed(std::span<const std::string_view> names, std::string_view tool) {
    return std::find(names.begin(), names.end(), tool) != names.end();
}

void collect_strings(const json::Value& v, std::vector<const std::string*>& out) {
    if (v.is_string()) {
        out.push_back(&v.get_ref<const std::string&>());
    } else if (v.is_array() || v.is_object()) {
        for (const json::Value& e : v) collect_strings(e, out);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_blank && text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

// The joined text as written and as every decoding reads it.
std::vector<std::string> readings(const std::string& joined) {
    std::vector<std::string> out{joined};
    auto add = [&out](std::string s) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    std::string current = joined;
    for (int round = 0; round < kDecodings; ++round) {
        add(percent_decoded(current, true));
        std::string next = percent_decoded(current, false);
        if (next == current) break;
        add(next);
        current = std::move(next);
    }
    return out;
}

// Every run of kCarriedChars characters of the texts.
class Windows {
public:
    void add(std::string_view text) {
        texts_.push_back(to_scalars(local_text_form(text)));
        const std::u32string& s = texts_.back();
        for (std::size_t i = 0; i + kCarriedChars <= s.size(); ++i) {
            runs_.insert(std::u32string_view(s).substr(i, kCarriedChars));
        }
    }
    bool shares_a_run_with(const std::u32string& text) const {
        for (std::size_t i = 0; i + kCarriedChars <= text.size(); ++i) {
            if (runs_.contains(std::u32string_view(text).substr(i, kCarriedChars))) return true;
        }
        return false;
    }

private:
    std::list<std::u32string> texts_;  // the runs are views into these
    std::unordered_set<std::u32string_view> runs_;
};

}  // namespace

bool returns_local_text(std::string_view tool) { return listed(kLocalSources, tool); }

bool sends_arguments_out(std::string_view tool) { return listed(kOutward, tool); }

std::string local_text_form(std::string_view text) { return to_lower_full(text); }

bool carries_local_text(const json::Value& args, const std::vector<std::string>& kept) {
    if (kept.empty()) return false;
    std::vector<const std::string*> pieces;
    collect_strings(args, pieces);
    if (pieces.empty()) return false;

    std::vector<std::size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), 0);
    Windows windows;
    do {
        std::string joined;
        for (std::size_t i : order) joined += *pieces[i];
        for (const std::string& reading : readings(joined)) windows.add(reading);
    } while (pieces.size() <= kPiecesJoinedInEveryOrder && std::next_permutation(order.begin(), order.end()));

    return std::any_of(kept.begin(), kept.end(),
                       [&](const std::string& text) { return windows.shares_a_run_with(to_scalars(text)); });
}

runtime::Task<void> keep_local_text(LocalTexts texts, std::string text) {
    if (!texts || scalar_count(text) < kCarriedChars) co_return;
    std::string form = local_text_form(text);
    auto guard = co_await texts->lock();
    if (std::find(guard->begin(), guard->end(), form) == guard->end()) guard->push_back(std::move(form));
}

}  // namespace talvo
