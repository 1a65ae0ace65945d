/*
 * Walks JSON text with one cursor, pos_, which the token methods move forward and never back. A
 * caller reads a container by calling enter(), eating the bracket, looping over next_element() or
 * next_key() with expect_colon(), then calling leave() and end_array() or end_object(). A failure
 * is kept in err_ with a position worked out from pos_ at that moment, so consuming a byte before
 * or after failing decides the reported column. Escaped strings are built in the shared scratch_,
 * so a view of one lasts only until the next escaped string is read.
 */
#include "config/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "config/json_writer.hpp"

namespace talvo::json {

// Reads only the member that kind selects; the others are not kept in step. Integers beyond 2^53
// may be rounded: 9007199254740993 becomes 9007199254740992.
double Number::as_f64() const {
    switch (kind) {
        case Kind::U64: return static_cast<double>(u);
        case Kind::I64: return static_cast<double>(i);
        case Kind::F64: return f;
    }
    return f;
}

std::string Number::unexpected() const {
    switch (kind) {
        case Kind::U64: return fmt::format("integer `{}`", u);
        case Kind::I64: return fmt::format("integer `{}`", i);
        case Kind::F64: return fmt::format("floating point `{}`", format_f64(f));
    }
    return {};
}

std::string unexpected_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes would be negative, pass the c < 0x20 test below and be
        // escaped. As unsigned values they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

Error TextReader::make_error(std::string message, std::size_t index) const {
    const auto head = text_.substr(0, index);
    const auto nl = head.rfind('\n');
    const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    const auto line = 1 + static_cast<std::size_t>(
                              std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return Error{std::move(message), line, index - start_of_line};
}

// Overwrites any earlier failure, so callers must stop at the first false or use the quiet closing
// calls.
bool TextReader::fail(std::string message) {
    err_ = make_error(std::move(message), pos_);
    failed_ = true;
    return false;
}

bool TextReader::fail_at_peek(std::string message) {
    err_ = make_error(std::move(message), std::min(text_.size(), pos_ + 1));
    failed_ = true;
    return false;
}

bool TextReader::fail_custom(std::string message) {
    err_ = Error{std::move(message), 0, 0};
    failed_ = true;
    return false;
}

void TextReader::fix_position() {
    // A position already set is kept, so nested readers may each call this and the innermost one
    // decides. Bytes consumed between the failure and this call move the reported place.
    if (failed_ && !err_.has_position()) err_ = make_error(std::move(err_.message), pos_);
}

int TextReader::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would be -1 and look
        // like kEof.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return kEof;
}

bool TextReader::enter() {
    // A refusal leaves depth_ unchanged, so leave() is owed only after a true result. Call this
    // before eating the bracket, because the failure points at the next byte. The 128th open
    // bracket passes and the 129th is refused.
    if (depth_ >= kMaxDepth) return fail_at_peek("recursion limit exceeded");
    ++depth_;
    return true;
}

bool TextReader::expect_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        // The byte is consumed before it is compared, so fail() blames the mismatch itself. What
        // follows the last letter is not looked at: in "nullx" the x is left for the caller's next
        // step.
        const char c = text_[pos_++];
        if (c != expected) return fail("expected ident");
    }
    return true;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Surrogates are not checked here; parse_escape() has joined or refused them first. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    // 0xC0 and 0xC1 could start only overlong forms and bytes above 0xF4 only values past
    // U+10FFFF, so they return 0, as do stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4.
    std::uint32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below min; ED A0 80 is the
    // surrogate D800; F4 90 80 80 is 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool TextReader::read_hex4(std::uint16_t& v) {
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return fail("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
        if (h < 0) {
            // All four bytes are consumed even if the first is bad, so the failure is placed at
            // the last of them.
            pos_ += 4;
            return fail("invalid escape");
        }
        v = static_cast<std::uint16_t>(v * 16 + h);
    }
    pos_ += 4;
    return true;
}

// Starts just past the backslash and ends just past the escape. Nothing is appended to out on
// failure.
bool TextReader::parse_escape(std::string& out) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_++];
    switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint16_t n;
    if (!read_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(out, n);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[pos_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint16_t n2;
    if (!read_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
    // 0x10000 yields U+1F600.
    push_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
    return true;
}

bool TextReader::read_string(std::string_view& out) {
    // start marks the first byte not yet copied. Until an escape appears nothing is copied at all;
    // after that, each plain run is appended to scratch_ ahead of the decoded escape.
    std::size_t start = pos_;
    bool escaped = false;
    while (true) {
        // Fast scan over plain ASCII.
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c >= 0x80) {
            const auto len = utf8_sequence(text_, pos_);
            if (len == 0) {
                // One byte is consumed so that the failure lands on the lead byte, whatever length
                // it announced.
                ++pos_;
                return fail("invalid unicode code point");
            }
            pos_ += len;
            continue;
        }
        if (c == '"') {
            if (escaped) {
                // The run after the last escape is still only in the text.
                scratch_.append(text_, start, pos_ - start);
                out = scratch_;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            return true;
        }
        if (c == '\\') {
            // Cleared at the first escape only: clearing at each one would lose the earlier part
            // of this string, and not clearing would keep the previous string. This is also where
            // an older view into scratch_ stops being valid.
            if (!escaped) {
                escaped = true;
                scratch_.clear();
            }
            scratch_.append(text_, start, pos_ - start);
            ++pos_;
            if (!parse_escape(scratch_)) return false;
            start = pos_;
            continue;
        }
        ++pos_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// Copies the result, so unlike the view it survives later reads.
bool TextReader::read_string(std::string& out) {
    std::string_view v;
    if (!read_string(v)) return false;
    out.assign(v);
    return true;
}

// The token has already matched the number grammar in read_number(), which also sends integers too
// large for 64 bits here. The negative flag serves only to sign a zero.
bool TextReader::finish_float(std::size_t start, bool negative, Number& out) {
    const std::string_view token = text_.substr(start, pos_ - start);
    double v = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow is an error; underflow reads as zero. The magnitude's
        // decimal exponent tells the two apart.
        long exp10 = 0;
        // exp10 counts the integer digits from the first nonzero one, or minus the zeros right
        // after the point, plus the written exponent. 1e400 gives 1 + 400 = 401; 0.001e-400 gives
        // -2 - 400 = -402.
        bool seen_digit = false;
        bool in_fraction = false;
        for (std::size_t k = 0; k < token.size(); ++k) {
            const char c = token[k];
            if (c == '.') {
                in_fraction = true;
            } else if (c == 'e' || c == 'E') {
                long e = 0;
                // from_chars accepts a minus but not a plus, so a plus is stepped over.
                // read_number() has ensured a digit follows, so k + 1 is inside the token.
                std::from_chars(token.data() + k + 1 + (token[k + 1] == '+'), token.data() + token.size(), e);
                exp10 += e;
                break;
            } else if (c >= '0' && c <= '9') {
                if (!seen_digit && c != '0') seen_digit = true;
                if (seen_digit && !in_fraction) ++exp10;
                if (!seen_digit && in_fraction) --exp10;
            }
        }
        if (exp10 > 0) return fail("number out of range");
        // Keeps the sign, so -1e-400 reads as -0.0.
        v = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(v)) {
        return fail("number out of range");
    }
    out.kind = Number::Kind::F64;
    out.f = v;
    return true;
}

// Builds integers digit by digit in sig; a fraction, an exponent or an overflow makes
// finish_float() convert the whole token again from start. out is written only on success.
bool TextReader::read_number(Number& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    const char first = text_[pos_++];
    std::uint64_t sig = 0;
    bool overflow = false;
    if (first == '0') {
        // Only one leading zero.
        const int c = peek();
        if (c >= '0' && c <= '9') return fail_at_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        sig = static_cast<std::uint64_t>(first - '0');
        while (true) {
            const int c = peek();
            if (c < '0' || c > '9') break;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so sig never wraps. With a last digit of 5 the limit is
            // 1844674407370955161 and 18446744073709551615 fits; with 6 the limit drops by one and
            // the number overflows. Scanning goes on afterwards so that the token stays whole.
            if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) sig = sig * 10 + d;
            ++pos_;
        }
    } else {
        return fail("invalid number");
    }

    bool is_float = overflow;
    if (peek() == '.') {
        ++pos_;
        const std::size_t digits = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        // At least one digit must follow the point. The offending byte is still unread, hence the
        // failure at peek.
        if (pos_ == digits) {
            return fail_at_peek(pos_ < text_.size() ? "invalid number" : "EOF while parsing a value");
        }
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        const char d = text_[pos_++];
        if (d < '0' || d > '9') return fail("invalid number");
        while (peek() >= '0' && peek() <= '9') ++pos_;
        is_float = true;
    }
    if (is_float) return finish_float(start, negative, out);

    if (!negative) {
        out.kind = Number::Kind::U64;
        out.u = sig;
    } else if (sig == 0) {
        // "-0" has no integer form.
        out.kind = Number::Kind::F64;
        out.f = -0.0;
    } else if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = Number::Kind::I64;
        // Negating as unsigned is well defined even for 2^63, which becomes INT64_MIN; negating
        // that as a signed value would overflow.
        out.i = static_cast<std::int64_t>(0 - sig);
    } else {
        // From -9223372036854775809 down, the magnitude fits sig but the value does not fit
        // int64_t.
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(sig);
    }
    return true;
}

// Whitespace must be skipped beforehand. A syntax error inside the scalar wins over the type
// message and keeps its own position. Arrays and objects are named from their bracket alone and
// left unread.
bool TextReader::invalid_type_here(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case 'n':
            eat();
            if (!expect_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!expect_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!expect_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number n;
            if (!read_number(n)) return false;
            found = n.unexpected();
            break;
        }
        case '"': {
            eat();
            std::string_view s;
            if (!read_string(s)) return false;
            found = unexpected_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return fail_at_peek("expected value");
    }
    return fail_custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The caller sets first to true and passes the same variable for the whole array. The closing
// bracket stays unread for end_array().
bool TextReader::next_element(bool& first, bool& has) {
    const int c = skip_ws();
    if (c == kEof) return fail_at_peek("EOF while parsing a list");
    if (c == ']') {
        has = false;
        return true;
    }
    // The byte is not checked here, so in "[,1]" it is the element reader that refuses the comma.
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return fail_at_peek("expected `,` or `]`");
    eat();
    const int d = skip_ws();
    if (d == ']') return fail_at_peek("trailing comma");
    if (d == kEof) return fail_at_peek("EOF while parsing a value");
    has = true;
    return true;
}

// key may point into scratch_, so copy it before reading the member's value if it is still needed
// then.
bool TextReader::next_key(bool& first, bool& has, std::string_view& key) {
    int c = skip_ws();
    if (c == '}') {
        has = false;
        return true;
    }
    // A comma straight after the opening brace does not match, because first is still set; it ends
    // as "key must be a string".
    if (c == ',' && !first) {
        eat();
        c = skip_ws();
    } else if (c == kEof) {
        return fail_at_peek("EOF while parsing an object");
    } else if (first) {
        first = false;
    } else {
        return fail_at_peek("expected `,` or `}`");
    }
    if (c == '"') {
        eat();
        has = true;
        return read_string(key);
    }
    // Only reachable after a comma, since a brace seen at the start has already returned.
    if (c == '}') return fail_at_peek("trailing comma");
    if (c == kEof) return fail_at_peek("EOF while parsing a value");
    return fail_at_peek("key must be a string");
}

bool TextReader::expect_colon() {
    const int c = skip_ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c == kEof) return fail_at_peek("EOF while parsing an object");
    return fail_at_peek("expected `:`");
}

bool TextReader::end_array(bool quiet) {
    const int c = skip_ws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        // The comma is consumed even when quiet, so a position set later by fix_position() comes
        // out the same. Otherwise the byte after the comma is blamed.
        eat();
        const int d = skip_ws();
        if (quiet) return false;
        return fail_at_peek(d == ']' ? "trailing comma" : "trailing characters");
    }
    if (quiet) return false;
    return fail_at_peek(c == kEof ? "EOF while parsing a list" : "trailing characters");
}

bool TextReader::end_object(bool quiet) {
    const int c = skip_ws();
    if (c == '}') {
        eat();
        return true;
    }
    if (quiet) return false;
    // Unlike in end_array(), the comma stays unread and is itself blamed.
    if (c == ',') return fail_at_peek("trailing comma");
    return fail_at_peek(c == kEof ? "EOF while parsing an object" : "trailing characters");
}

bool TextReader::end_document() {
    if (skip_ws() != kEof) return fail_at_peek("trailing characters");
    return true;
}

bool TextReader::skip_value() {
    // Iterative, with an explicit stack of open brackets, so an ignored value
    // costs no recursion whatever its depth.
    std::string open;
    while (true) {
        const int c = skip_ws();
        bool scalar = true;
        switch (c) {
            case kEof: return fail_at_peek("EOF while parsing a value");
            case 'n': eat(); if (!expect_ident("ull")) return false; break;
            case 't': eat(); if (!expect_ident("rue")) return false; break;
            case 'f': eat(); if (!expect_ident("alse")) return false; break;
            case '"': {
                eat();
                std::string_view s;
                if (!read_string(s)) return false;
                break;
            }
            case '[':
            case '{':
                // The limit still applies here, and it counts the brackets the caller already has
                // open.
                if (!enter()) return false;
                eat();
                open += static_cast<char>(c);
                scalar = false;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    Number n;
                    if (!read_number(n)) return false;
                    break;
                }
                return fail_at_peek("expected value");
        }
        // After a value (or an opening bracket): close what ends here, then
        // step to the next element or member.
        bool first = !scalar;
        // first is true only straight after an opening bracket. For [1,{}]: the bracket is pushed,
        // 1 is read, the comma leads to the brace, which is pushed and closed at once, then the
        // outer bracket closes and the empty stack ends the skip.
        while (true) {
            if (open.empty()) return true;
            const bool in_array = open.back() == '[';
            bool has = false;
            if (in_array) {
                if (!next_element(first, has)) return false;
            } else {
                std::string_view key;
                if (!next_key(first, has, key)) return false;
                if (has && !expect_colon()) return false;
            }
            if (has) break;
            eat();  // the closing bracket
            open.pop_back();
            leave();
            // The container just closed counts as an element of its parent, so a comma must come
            // before the next one.
            first = false;
        }
    }
}

}  // namespace talvo::json
