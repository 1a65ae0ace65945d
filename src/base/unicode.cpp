#include "base/unicode.hpp"

#include "base/scalars.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace talvo {
namespace {

// One code point at `i`: its value, or a negative value for an ill-formed
// sequence, and its length in bytes (at least 1). ICU's decoder works with
// 32-bit offsets, so it only ever sees the few bytes of one sequence.
struct Decoded {
    UChar32 c;
    std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
    const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - i));
    std::int32_t k = 0;
    UChar32 c = 0;
    U8_NEXT(p, k, window, c);
    return {c, static_cast<std::size_t>(k)};
}

using Class = bool (*)(char32_t);

// Whether the character at `i` is of the class; `len` is set to its length.
bool class_at(std::string_view s, std::size_t i, std::size_t& len, Class is) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return is(b);
    }
    const Decoded d = decode_at(s, i);
    len = d.len;
    return d.c >= 0 && is(static_cast<char32_t>(d.c));
}

// The length of the character of the class that ends exactly at `end`, or 0.
std::size_t class_before(std::string_view s, std::size_t begin, std::size_t end, Class is) {
    for (std::size_t k = 1; k <= 4 && k <= end - begin; ++k) {
        if ((static_cast<unsigned char>(s[end - k]) & 0xC0) == 0x80) continue;  // inside a sequence
        std::size_t len = 0;
        return class_at(s.substr(0, end), end - k, len, is) && len == k ? k : 0;
    }
    return 0;
}

std::string_view trim_class(std::string_view text, Class is) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!class_at(text, begin, len, is)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = class_before(text, begin, end, is);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Applies `map` to the text as ICU strings. ICU counts in 32 bits: a text
// beyond that is mapped in pieces cut at character boundaries. Ill-formed
// bytes come out as U+FFFD.
template <class Map>
std::string map_in_pieces(std::string_view text, Map map) {
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::string out;
    while (!text.empty()) {
        std::size_t n = std::min(text.size(), kPiece);
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        if (n == 0) n = std::min(text.size(), kPiece);
        icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(n)));
        map(u);
        u.toUTF8String(out);
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_white_space(std::string_view text) { return trim_class(text, is_white_space); }

bool is_zero_width(char32_t c) { return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF; }

bool is_invisible(char32_t c) {
    return is_zero_width(c) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string_view trim_white_space_and_invisible(std::string_view text) {
    return trim_class(text, [](char32_t c) { return is_white_space(c) || is_invisible(c); });
}

bool is_white_space_only(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        if (!class_at(text, i, len, is_white_space)) return false;
        i += len;
    }
    return true;
}

std::string to_lower_full(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The root locale: Turkish or Lithuanian rules never depend on where the
    // program runs.
    return map_in_pieces(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string fold_for_matching(std::string_view text) {
    auto separator = [](char c) { return c == '\t' || c == '\r' || c == '\n'; };
    if (is_ascii(text)) {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (separator(c)) continue;
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(status);
    std::string out = map_in_pieces(text, [&](icu::UnicodeString& u) {
        if (U_SUCCESS(status)) {
            UErrorCode error = U_ZERO_ERROR;
            icu::UnicodeString folded = nfkc_cf->normalize(u, error);
            if (U_SUCCESS(error)) {
                u = std::move(folded);
                return;
            }
        }
        // Without ICU's normalization data: the letter case at least.
        u.foldCase();
    });
    std::erase_if(out, separator);
    return out;
}

std::optional<char32_t> first_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return static_cast<char32_t>(b);
            ++i;
            continue;
        }
        const Decoded d = decode_at(text, i);
        if (d.c >= 0x80 && d.c <= 0x9F) return static_cast<char32_t>(d.c);
        i += d.len;
    }
    return std::nullopt;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        const auto b = static_cast<unsigned char>(text[i]);
        i += b < 0x80 ? 1 : decode_at(text, i).len;
    }
    return n;
}

std::u32string to_scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        const Decoded d = decode_at(text, i);
        out.push_back(d.c >= 0 ? static_cast<char32_t>(d.c) : U'\uFFFD');
        i += d.len;
    }
    return out;
}

std::string_view prefix_scalars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) {
        const auto b = static_cast<unsigned char>(text[i]);
        i += b < 0x80 ? 1 : decode_at(text, i).len;
    }
    return text.substr(0, i);
}

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            ++n;
            continue;
        }
        const Decoded d = decode_at(text, i);
        i += d.len;
        n += d.c > 0xFFFF ? 2 : 1;
    }
    return n;
}

}  // namespace talvo
