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
