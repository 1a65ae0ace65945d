#include "base/url_encoding.hpp"

namespace talvo {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool ascii_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Plain>
void escape_into(std::string& out, std::string_view text, Plain plain) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

void form_encode_into(std::string& out, std::string_view value) {
    for (std::size_t start = 0;;) {
        const std::size_t space = value.find(' ', start);
        escape_into(out, value.substr(start, space - start),
                    [](unsigned char c) { return ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; });
        if (space == std::string_view::npos) return;
        out += '+';
        start = space + 1;
    }
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_into(out, text, [](unsigned char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
    return out;
}

std::string form_urlencode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    form_encode_into(out, value);
    return out;
}

std::string form_decode(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        form_encode_into(out, key);
        out += '=';
        form_encode_into(out, value);
    }
    return out;
}

}  // namespace talvo
