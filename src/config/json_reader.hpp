#pragma once
// A pull parser over JSON text. Typed readers (json_codec.hpp) drive it token
// by token, so a record is read straight from the text without an
// intermediate tree, and every failure carries the exact message and the
// line and column at which it was detected.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/json_error.hpp"

namespace talvo::json {

// Arrays and objects may nest this deep; a deeper one is refused before any
// recursion could exhaust the stack.
inline constexpr int kMaxDepth = 128;

// A JSON number as the reader classifies it: integers that fit 64 bits keep
// their kind, anything with a fraction or exponent (or too large) is a float.
struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    double as_f64() const;
    // The "what was found" text: "integer `5`" or "floating point `2.0`".
    std::string unexpected() const;
};

// "string \"...\"" for an error text: quote and backslash escaped, control
// characters shown as \t, \n, \r, \0 or \u{..}.
std::string unexpected_string(std::string_view s);

class TextReader {
public:
    static constexpr int kEof = -1;

    explicit TextReader(std::string_view text) : text_(text) {}

    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEof; }
    void eat() { ++pos_; }
    // Skips whitespace and returns the next byte without consuming it.
    int skip_ws();

    // Failures. Each returns false so callers can `return r.fail(...)`.
    // fail(): at the last consumed byte; fail_at_peek(): at the next byte;
    // fail_custom(): without a position, to be fixed by the enclosing reader.
    bool fail(std::string message);
    bool fail_at_peek(std::string message);
    bool fail_custom(std::string message);
    // Gives a position-less failure the position of the last consumed byte.
    void fix_position();
    bool failed() const { return failed_; }
    const Error& error() const { return err_; }
    Error take_error() { return std::move(err_); }

    // After the opening quote: reads the rest of the string. `out` is a view
    // into the text when the string has no escapes, else into scratch.
    bool read_string(std::string_view& out);
    bool read_string(std::string& out);
    // After the first letter of true/false/null: the remaining letters.
    bool expect_ident(std::string_view rest);
    // At a '-' or digit: the whole number.
    bool read_number(Number& out);
    // The value at the next byte is of the wrong type: consumes it when it is
    // a scalar and fails with "invalid type: <found>, expected <expected>"
    // (no position), or with its own syntax error.
    bool invalid_type_here(std::string_view expected);
    // Skips one well-formed value of any kind.
    bool skip_value();
    // Nothing but whitespace may follow the document.
    bool end_document();

    // Nesting guard around arrays and objects; enter() fails at the opening
    // bracket when the limit is reached.
    bool enter();
    void leave() { --depth_; }

    // Shared steps of arrays and objects.
    // Whether another element follows (consuming the comma); false at ']'.
    bool next_element(bool& first, bool& has);
    // The key of the next member (consuming comma and quotes); has=false at '}'.
    bool next_key(bool& first, bool& has, std::string_view& key);
    bool expect_colon();
    // Closing bracket of an array/object. With `quiet`, the same bytes are
    // consumed but no failure is recorded (the element reader already failed).
    bool end_array(bool quiet);
    bool end_object(bool quiet);

    std::size_t offset() const { return pos_; }

private:
    Error make_error(std::string message, std::size_t index) const;
    bool parse_escape(std::string& out);
    bool read_hex4(std::uint16_t& v);
    bool finish_float(std::size_t start, bool negative, Number& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    Error err_;
    std::string scratch_;
};

}  // namespace talvo::json
