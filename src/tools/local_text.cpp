#include "tools/local_text.hpp"

#include <algorithm>
#include <array>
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

bool separator(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// The joined text as written and as every decoding reads it, each folded.
// The separators go first: an address parser drops them before it reads an
// escape, so one put inside "%41" does not hide it.
std::vector<std::string> readings(std::string joined) {
    std::erase_if(joined, separator);
    std::vector<std::string> raw{joined};
    auto add = [&raw](std::string s) {
        if (std::find(raw.begin(), raw.end(), s) == raw.end()) raw.push_back(std::move(s));
    };
    std::string current = std::move(joined);
    for (int round = 0; round < kDecodings; ++round) {
        add(percent_decoded(current, true));
        std::string next = percent_decoded(current, false);
        if (next == current) break;
        add(next);
        current = std::move(next);
    }
    std::vector<std::string> out;
    for (const std::string& r : raw) {
        std::string folded = fold_for_matching(r);
        if (std::find(out.begin(), out.end(), folded) == out.end()) out.push_back(std::move(folded));
    }
    return out;
}

// The folded readings of the arguments, and every run of kCarriedChars
// characters in them.
class Readings {
public:
    void add(const std::string& joined) {
        for (const std::string& reading : readings(joined)) {
            texts_.push_back(to_scalars(reading));
            const std::u32string& s = texts_.back();
            for (std::size_t i = 0; i + kCarriedChars <= s.size(); ++i) {
                runs_.insert(std::u32string_view(s).substr(i, kCarriedChars));
            }
        }
    }
    bool share_a_run_with(const std::u32string& text) const {
        for (std::size_t i = 0; i + kCarriedChars <= text.size(); ++i) {
            if (runs_.contains(std::u32string_view(text).substr(i, kCarriedChars))) return true;
        }
        return false;
    }
    // Whether a reading holds one of the short texts, each set holding the
    // texts of one length from kShortestKeptChars on: one look-up per
    // position and length, however many texts there are.
    bool hold_one_of(std::span<const std::unordered_set<std::u32string_view>> by_length) const {
        for (const std::u32string& s : texts_) {
            for (std::size_t k = 0; k < by_length.size(); ++k) {
                const std::size_t length = kShortestKeptChars + k;
                if (by_length[k].empty()) continue;
                for (std::size_t i = 0; i + length <= s.size(); ++i) {
                    if (by_length[k].contains(std::u32string_view(s).substr(i, length))) return true;
                }
            }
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

std::string local_text_form(std::string_view text) { return fold_for_matching(trim_white_space(text)); }

bool carries_local_text(const json::Value& args, const std::vector<std::string>& kept) {
    if (kept.empty()) return false;
    std::vector<const std::string*> pieces;
    collect_strings(args, pieces);
    if (pieces.empty()) return false;

    std::vector<std::size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), 0);
    Readings readings;
    do {
        std::string joined;
        for (std::size_t i : order) joined += *pieces[i];
        readings.add(joined);
    } while (pieces.size() <= kPiecesJoinedInEveryOrder && std::next_permutation(order.begin(), order.end()));

    std::list<std::u32string> short_texts;  // the sets below are views into these
    std::array<std::unordered_set<std::u32string_view>, kCarriedChars - kShortestKeptChars> short_by_length;
    for (const std::string& text : kept) {
        std::u32string s = to_scalars(text);
        if (s.size() >= kCarriedChars) {
            if (readings.share_a_run_with(s)) return true;
        } else if (s.size() >= kShortestKeptChars) {
            short_texts.push_back(std::move(s));
            short_by_length[short_texts.back().size() - kShortestKeptChars].insert(short_texts.back());
        }
    }
    return readings.hold_one_of(short_by_length);
}

runtime::Task<void> keep_local_text(LocalTexts texts, std::string text) {
    if (!texts) co_return;
    std::string form = local_text_form(text);
    if (scalar_count(form) < kShortestKeptChars) co_return;
    auto guard = co_await texts->lock();
    if (std::find(guard->begin(), guard->end(), form) == guard->end()) guard->push_back(std::move(form));
}

}  // namespace talvo
