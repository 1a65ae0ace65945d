#pragma once
// JSON text output: compact (no whitespace) or pretty (two-space indent, no
// final line feed). The caller emits tokens in order; keys keep the order in
// which they are written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::json {

// Shortest text that reads back to the same value: positional between 1e-5
// and 1e16 (always with a decimal point), otherwise d.ddde±x; null when not
// finite.
std::string format_f64(double v);
// The same at 32-bit precision, positional between 1e-6 and 1e13.
std::string format_f32(float v);

void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
// A JSON string literal: only '"', '\\' and characters below U+0020 escaped.
void append_quoted(std::string& out, std::string_view s);

class TextWriter {
public:
    explicit TextWriter(bool pretty = false) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);

    void string(std::string_view s) { value_prefix(); append_quoted(out_, s); }
    void boolean(bool b) { value_prefix(); out_ += b ? "true" : "false"; }
    void null() { value_prefix(); out_ += "null"; }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v) { value_prefix(); append_f64(out_, v); }
    void f32(float v) { value_prefix(); append_f32(out_, v); }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void open(char c);
    void close(char c);
    // Separator and indentation before an array element (object values follow
    // their key directly).
    void value_prefix();
    void newline_indent(std::size_t depth);

    std::string out_;
    bool pretty_;
    bool after_key_ = false;
    // One entry per open container: whether it has a member yet.
    std::vector<bool> has_member_;
};

}  // namespace talvo::json
