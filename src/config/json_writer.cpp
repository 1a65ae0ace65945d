#include "config/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace talvo::json {
namespace {

// Lays out the shortest round-trip digits of v. `lo`/`hi` are the decimal
// exponents (of the leading digit) between which the form is positional.
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == 0) {
        out += "0.0";
        return;
    }
    // Shortest scientific digits, e.g. "1.2345e-07".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto epos = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int n = static_cast<int>(digits.size());

    if (exp >= lo && exp < hi) {
        if (exp >= 0) {
            // Integer part: the first exp+1 digits, padded with zeros.
            if (n <= exp + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp + 1 - n), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<std::size_t>(exp + 1));
                out += '.';
                out.append(digits, static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, -5, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 13); }

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

std::string format_f32(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default:
                if (c >= 0x20) continue;
        }
        out.append(s, start, i - start);
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        start = i + 1;
    }
    out.append(s, start);
    out += '"';
}

void TextWriter::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void TextWriter::value_prefix() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
    if (pretty_) newline_indent(has_member_.size());
}

void TextWriter::key(std::string_view k) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
    if (pretty_) newline_indent(has_member_.size());
    append_quoted(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void TextWriter::open(char c) {
    value_prefix();
    out_ += c;
    has_member_.push_back(false);
}

void TextWriter::close(char c) {
    const bool had = has_member_.back();
    has_member_.pop_back();
    if (pretty_ && had) newline_indent(has_member_.size());
    out_ += c;
}

void TextWriter::u64(std::uint64_t v) {
    value_prefix();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void TextWriter::i64(std::int64_t v) {
    value_prefix();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

}  // namespace talvo::json
