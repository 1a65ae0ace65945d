#pragma once
// The in-memory JSON value form: an object keeps its keys in ascending byte
// order; a number keeps whether it is unsigned, negative or a float.

#include <cmath>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/error.hpp"

namespace talvo::json {

using Value = nlohmann::json;

// Reads any JSON text into a value (command arguments, patches). A key given
// twice keeps its last value.
Result<Value> parse_value(std::string_view text);

// Writes a value: objects in key order, numbers in the record float form.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string unexpected_value(const Value& v);

}  // namespace talvo::json

namespace talvo::json {

// Builds a Value with the same calls as TextWriter, so one record writer
// serves both forms.
class ValueWriter {
public:
    void begin_object() { open(Value::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(Value::array()); }
    void end_array() { stack_.pop_back(); }
    void key(std::string_view k) { key_.assign(k); }

    void string(std::string_view s) { put(Value(std::string(s))); }
    void boolean(bool b) { put(Value(b)); }
    void null() { put(Value(nullptr)); }
    void u64(std::uint64_t v) { put(Value(v)); }
    void i64(std::int64_t v) {
        if (v >= 0) put(Value(static_cast<std::uint64_t>(v)));
        else put(Value(v));
    }
    // Non-finite floats have no value form but null.
    void f64(double v) { std::isfinite(v) ? put(Value(v)) : put(Value(nullptr)); }
    void f32(float v) { f64(static_cast<double>(v)); }
    void value(Value v) { put(std::move(v)); }

    Value take() { return std::move(root_); }

private:
    Value* put(Value v);
    void open(Value v) { stack_.push_back(put(std::move(v))); }

    Value root_;
    std::vector<Value*> stack_;
    std::string key_;
};

inline Value* ValueWriter::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
        top.push_back(std::move(v));
        return &top.back();
    }
    return &(top[key_] = std::move(v));
}

}  // namespace talvo::json
