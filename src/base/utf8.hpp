#pragma once
// Whether bytes are valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF), and text made valid by replacing what is not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvo {

inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// UTF-8 text from bytes that may not be UTF-8: each maximal invalid
// subsequence (a lead byte and the continuation bytes that still fitted it)
// becomes one U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    struct Lead {
        std::size_t len;
        unsigned char lo, hi;  // the range of the second byte
    };
    const auto lead_of = [](unsigned char c) -> Lead {
        if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
        if (c == 0xE0) return {3, 0xA0, 0xBF};
        if (c == 0xED) return {3, 0x80, 0x9F};
        if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
        if (c == 0xF0) return {4, 0x90, 0xBF};
        if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
        if (c == 0xF4) return {4, 0x80, 0x8F};
        return {0, 0, 0};
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        const auto c = static_cast<unsigned char>(bytes[i++]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const Lead lead = lead_of(c);
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
        if (lead.len != 0 && i < bytes.size() && at(i) >= lead.lo && at(i) <= lead.hi) {
            ++i;
            while (i - start < lead.len && i < bytes.size() && (at(i) & 0xC0) == 0x80) ++i;
        }
        if (lead.len != 0 && i - start == lead.len) out.append(bytes.substr(start, lead.len));
        else out.append(kReplacement);
    }
    return out;
}

}  // namespace talvo
