/*
 * Converts between JSON text and Value trees. read_any() builds a tree recursively from a
 * TextReader and write_any() walks one into a TextWriter; the parse and print functions and the
 * text side of Codec<Value> wrap these two. Failures stay in the reader while read_any() returns
 * only false, and parse_value() takes the error out at the end.
 */
#include "config/json_value.hpp"

#include "config/json_codec.hpp"

#include "config/json_reader.hpp"
#include "config/json_writer.hpp"

namespace talvo::json {
namespace {

// On false, out may hold a partly built tree and should be dropped. Recursion is bounded by
// r.enter().
bool read_any(TextReader& r, Value& out) {
    const int c = r.skip_ws();
    bool ok = true;
    switch (c) {
        case TextReader::kEof: return r.fail_at_peek("EOF while parsing a value");
        case 'n': r.eat(); ok = r.expect_ident("ull"); out = nullptr; break;
        case 't': r.eat(); ok = r.expect_ident("rue"); out = true; break;
        case 'f': r.eat(); ok = r.expect_ident("alse"); out = false; break;
        case '"': {
            r.eat();
            std::string s;
            ok = r.read_string(s);
            out = std::move(s);
            break;
        }
        case '[': {
            // Must come before eat(), so that a refusal is reported at the bracket.
            if (!r.enter()) return false;
            r.eat();
            out = Value::array();
            bool first = true, has = false;
            while ((ok = r.next_element(first, has)) && has) {
                Value elem;
                if (!(ok = read_any(r, elem))) break;
                out.push_back(std::move(elem));
            }
            r.leave();
            // After a failed element the call is quiet, so the first error is not overwritten.
            // After a normal loop the cursor is at the closing bracket and this consumes it.
            r.end_array(!ok);
            break;
        }
        case '{': {
            if (!r.enter()) return false;
            r.eat();
            out = Value::object();
            bool first = true, has = false;
            std::string_view key;
            while ((ok = r.next_key(first, has, key)) && has) {
                // Copied now because key may view the reader's scratch buffer, which an escaped
                // string in the value would overwrite.
                std::string k(key);
                if (!(ok = r.expect_colon())) break;
                Value elem;
                if (!(ok = read_any(r, elem))) break;
                // A repeated key replaces the earlier value: {"a":1,"a":2} yields 2.
                out[std::move(k)] = std::move(elem);
            }
            r.leave();
            r.end_object(!ok);
            break;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                ok = r.read_number(n);
                // Non-negative integers are stored as unsigned and negative ones as signed, which
                // selects the matching branch in write_any(). After a failed read n is still its
                // default 0, and ok keeps that from counting as success.
                if (n.kind == Number::Kind::U64) out = n.u;
                else if (n.kind == Number::Kind::I64) out = n.i;
                else out = n.f;
                break;
            }
            return r.fail_at_peek("expected value");
    }
    if (!ok) r.fix_position();
    // The failed() test covers the closing calls above, whose results are not stored in ok.
    return ok && !r.failed();
}

void write_any(TextWriter& w, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        // Discarded values, like binary ones below, have no JSON form, so null keeps the output
        // well formed.
        case Value::value_t::discarded: w.null(); break;
        case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
        case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
        case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); break;
        case Value::value_t::number_float: w.f64(v.get<double>()); break;
        case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
        case Value::value_t::array:
            w.begin_array();
            for (const auto& e : v) write_any(w, e);
            w.end_array();
            break;
        case Value::value_t::object:
            w.begin_object();
            for (const auto& [k, e] : v.items()) {
                w.key(k);
                write_any(w, e);
            }
            w.end_object();
            break;
        case Value::value_t::binary: w.null(); break;
    }
}

}  // namespace

Result<Value> parse_value(std::string_view text) {
    TextReader r(text);
    Value v;
    if (!read_any(r, v) || !r.end_document()) return r.take_error();
    return v;
}

std::string to_compact(const Value& v) {
    TextWriter w(false);
    write_any(w, v);
    return w.take();
}

std::string to_pretty(const Value& v) {
    TextWriter w(true);
    write_any(w, v);
    return w.take();
}

// Does not require the text to end after the value, so it can read one member inside a larger
// record.
bool Codec<Value>::read(TextReader& r, Value& out) { return read_any(r, out); }
void Codec<Value>::write(TextWriter& w, const Value& v) { write_any(w, v); }
// Hands over the whole tree in one call instead of walking it.
void Codec<Value>::write(ValueWriter& w, const Value& v) { w.value(v); }

// Uses the same wording as TextReader::invalid_type_here(), so a type error reads alike whether it
// came from a tree or from text.
std::string unexpected_value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
        case Value::value_t::string: return unexpected_string(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "null";
    }
}

}  // namespace talvo::json
