/*
 * Converts C++ values to and from JSON by choosing a Codec from the static type. The entry points
 * at the end start a reader or writer, and containers and records call the codecs of their
 * elements and members in turn. A described type goes through its json_read or json_write function
 * to read_record, read_enum and their writing counterparts, which walk its Describe<T>::desc.
 * Reads report failure by returning false, with the error kept in the TextReader or in the Error
 * argument. A failed read may leave its output partly filled, so the output counts after true
 * alone.
 */
#pragma once
// Typed JSON reading and writing. Every value type has a Codec that reads it
// from text (through TextReader, with positions), reads it from a Value, and
// writes it through TextWriter or ValueWriter. Records and unit enumerations
// are described once with Describe<T> and TALVO_JSON_DEFINE; that one
// description drives all five operations.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/error.hpp"
#include "config/json.hpp"
#include "config/json_reader.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::json {

// Declared without a body, so using a type that no specialisation covers fails to compile instead
// of failing at run time.
template <class T>
struct Codec;

// Specialised in a record's .cpp file with a `desc` built by record() or
// enumeration().
template <class T>
struct Describe;

namespace detail {

// Returns false so that a reader can record the error and leave in a single return statement.
inline bool invalid_type(Error& e, const Value& v, std::string_view expected) {
    e = Error{fmt::format("invalid type: {}, expected {}", unexpected_value(v), expected)};
    return false;
}

inline bool custom(Error& e, std::string message) {
    e = Error{std::move(message)};
    return false;
}

// The common frame of every typed read from text: end of input, then either
// the expected token or an invalid-type failure, and the position fixed at
// the last consumed byte for failures that have none.
template <class F>
bool read_token(TextReader& r, bool accepted, std::string_view expected, F&& read) {
    // The callback runs with the opening byte still unread, so it has to consume that byte itself.
    bool ok = accepted ? read() : r.invalid_type_here(expected);
    if (!ok) r.fix_position();
    return ok;
}

}  // namespace detail

template <>
struct Codec<std::string> {
    static bool read(TextReader& r, std::string& out) {
        // skip_ws() gives the next byte without consuming it. It is an int so that kEof can be
        // told apart from a byte, and end of input is answered before the type check, or it would
        // be reported as a wrong type.
        const int c = r.skip_ws();
        if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
        return detail::read_token(r, c == '"', "a string", [&] {
            // Consumes the opening quote; read_string() takes over from the first byte of the
            // content.
            r.eat();
            return r.read_string(out);
        });
    }
    static bool read(const Value& v, std::string& out, Error& e) {
        if (!v.is_string()) return detail::invalid_type(e, v, "a string");
        out = v.get_ref<const std::string&>();
        return true;
    }
    template <class W>
    static void write(W& w, const std::string& s) {
        w.string(s);
    }
};

template <>
struct Codec<bool> {
    static bool read(TextReader& r, bool& out) {
        const int c = r.skip_ws();
        if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
        return detail::read_token(r, c == 't' || c == 'f', "a boolean", [&] {
            r.eat();
            // The first letter decides the value and the rest is checked afterwards. For `txue`,
            // out is already true when expect_ident("rue") fails, so the result must be looked at
            // first.
            out = c == 't';
            return r.expect_ident(out ? "rue" : "alse");
        });
    }
    static bool read(const Value& v, bool& out, Error& e) {
        if (!v.is_boolean()) return detail::invalid_type(e, v, "a boolean");
        out = v.get<bool>();
        return true;
    }
    template <class W>
    static void write(W& w, bool b) {
        w.boolean(b);
    }
};

namespace detail {

template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}

// A number into an integer field: out-of-range integers are invalid values,
// floats are of an invalid type.
template <class I>
bool number_to_int(const Number& n, I& out, std::string& message) {
    using L = std::numeric_limits<I>;
    // Each kind is checked against the range of I. For 300 into a u8, 300 <= 255 is false, so
    // control breaks out to the invalid-value message below.
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u <= static_cast<std::uint64_t>(L::max())) {
                out = static_cast<I>(n.u);
                return true;
            }
            break;
        case Number::Kind::I64:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(L::min()) && n.i <= static_cast<std::int64_t>(L::max())) {
                    out = static_cast<I>(n.i);
                    return true;
                }
            }
            break;
        // A float is refused even when it is whole: a Value holding 2.0 does not read into an
        // integer field.
        case Number::Kind::F64:
            message = fmt::format("invalid type: {}, expected {}", n.unexpected(), int_name<I>());
            return false;
    }
    message = fmt::format("invalid value: {}, expected {}", n.unexpected(), int_name<I>());
    return false;
}

// Brings a Value's number into the form number_to_int() expects. Returns false, leaving n as it
// was, when v is not a number, and the caller then reports an invalid type.
inline bool value_number(const Value& v, Number& n) {
    // The unsigned test has to come first, since is_number_integer() is true for unsigned numbers
    // as well. Taken as int64, a value above the int64 maximum would not keep its value.
    if (v.is_number_unsigned()) {
        n.kind = Number::Kind::U64;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // A Value built from a signed 5 is stored as signed. Turning it into U64 here lets it pass
        // the unsigned branch of number_to_int(), so it fits a u8 field just as an unsigned 5
        // does.
        if (i >= 0) {
            n.kind = Number::Kind::U64;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::I64;
            n.i = i;
        }
    } else if (v.is_number_float()) {
        n.kind = Number::Kind::F64;
        n.f = v.get<double>();
    } else {
        return false;
    }
    return true;
}

// Looks at the first byte alone, to choose between reading a number and reporting a wrong type.
// Whether the number is well formed is left to read_number().
inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static bool read(TextReader& r, I& out) {
        const int c = r.skip_ws();
        if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
        return detail::read_token(r, detail::is_number_start(c), detail::int_name<I>(), [&] {
            Number n;
            std::string message;
            // A malformed number has already left its error in the reader. The line below adds one
            // of its own only for a number that was read but does not fit I.
            if (!r.read_number(n)) return false;
            return detail::number_to_int(n, out, message) || r.fail_custom(std::move(message));
        });
    }
    static bool read(const Value& v, I& out, Error& e) {
        Number n;
        if (!detail::value_number(v, n)) return detail::invalid_type(e, v, detail::int_name<I>());
        std::string message;
        return detail::number_to_int(n, out, message) || detail::custom(e, std::move(message));
    }
    template <class W>
    static void write(W& w, I v) {
        // Signedness picks the writer call, and narrower types widen to 64 bits without changing
        // value.
        if constexpr (std::is_signed_v<I>) w.i64(v);
        else w.u64(v);
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static bool read(TextReader& r, F& out) {
        const int c = r.skip_ws();
        if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
        // A number without a fraction is accepted here too, since as_f64() converts whatever kind
        // was read.
        return detail::read_token(r, detail::is_number_start(c), "f64", [&] {
            Number n;
            if (!r.read_number(n)) return false;
            out = static_cast<F>(n.as_f64());
            return true;
        });
    }
    static bool read(const Value& v, F& out, Error& e) {
        Number n;
        if (!detail::value_number(v, n)) return detail::invalid_type(e, v, "f64");
        // A value built in memory may hold what no text can: refuse it here,
        // or it would be written as null and the next read would fail.
        if (!std::isfinite(n.f))
            return detail::custom(
                e, fmt::format("invalid value: floating point `{}`, expected a finite number", n.f));
        out = static_cast<F>(n.as_f64());
        return true;
    }
    template <class W>
    static void write(W& w, F v) {
        // A float is handed over unwidened: as a double, 0.1f would be 0.10000000149011612.
        if constexpr (std::is_same_v<F, float>) w.f32(v);
        else w.f64(v);
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(TextReader& r, std::optional<T>& out) {
        // Of the value forms JSON has, null is the one that starts with `n`, so one byte settles
        // the case. End of input falls through to the inner codec, which reports it.
        if (r.skip_ws() == 'n') {
            r.eat();
            out.reset();
            return r.expect_ident("ull");
        }
        // Read into a local first, so that a failed read leaves out as it was.
        T v{};
        if (!Codec<T>::read(r, v)) return false;
        out = std::move(v);
        return true;
    }
    static bool read(const Value& v, std::optional<T>& out, Error& e) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T inner{};
        if (!Codec<T>::read(v, inner, e)) return false;
        out = std::move(inner);
        return true;
    }
    template <class W>
    static void write(W& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(TextReader& r, std::vector<T>& out) {
        const int c = r.skip_ws();
        if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
        return detail::read_token(r, c == '[', "a sequence", [&] {
            // When enter() refuses, the function returns before the matching leave(). From here
            // on, both success and failure pass through leave() below.
            if (!r.enter()) return false;
            r.eat();
            out.clear();
            bool first = true, has = false, ok;
            // The loop ends in two ways: ok with has false means the array is finished, and ok
            // false means an error. The flag `first` lets next_element() tell the first element
            // from later ones.
            while ((ok = r.next_element(first, has)) && has) {
                T v{};
                if (!(ok = Codec<T>::read(r, v))) break;
                out.push_back(std::move(v));
            }
            r.leave();
            // end_array() stands on the left so that it runs after a failure too, and its argument
            // tells it which case it is in. The result is true only if both the elements and the
            // end were good.
            return r.end_array(!ok) && ok;
        });
    }
    static bool read(const Value& v, std::vector<T>& out, Error& e) {
        if (!v.is_array()) return detail::invalid_type(e, v, "a sequence");
        out.clear();
        out.reserve(v.size());
        for (const auto& elem : v) {
            T item{};
            // Stops at the first bad element, and out keeps the ones read before it.
            if (!Codec<T>::read(elem, item, e)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    template <class W>
    static void write(W& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    using Map = std::map<std::string, T>;
    static bool read(TextReader& r, Map& out) { return read(r, out, false); }
    // With `unique_keys`, a key given twice fails ("duplicate key `k`");
    // otherwise the last one wins.
    static bool read(TextReader& r, Map& out, bool unique_keys) {
        const int c = r.skip_ws();
        if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
        return detail::read_token(r, c == '{', "a map", [&] {
            if (!r.enter()) return false;
            r.eat();
            out.clear();
            bool first = true, has = false, ok;
            std::string_view key;
            while ((ok = r.next_key(first, has, key)) && has) {
                // The key arrives as a view, so it is copied before the reader moves on to the
                // value.
                std::string k(key);
                T v{};
                if (!(ok = r.expect_colon() && Codec<T>::read(r, v))) break;
                // Checked after the value is read, so a repeated key with a bad value reports the
                // value's error. read_record() does the reverse and refuses a repeated field
                // before reading its value.
                if (unique_keys && out.contains(k)) {
                    ok = r.fail_custom(fmt::format("duplicate key `{}`", k));
                    break;
                }
                out.insert_or_assign(std::move(k), std::move(v));
            }
            r.leave();
            return r.end_object(!ok) && ok;
        });
    }
    static bool read(const Value& v, Map& out, Error& e) {
        if (!v.is_object()) return detail::invalid_type(e, v, "a map");
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            T item{};
            if (!Codec<T>::read(it.value(), item, e)) return false;
            out.insert_or_assign(it.key(), std::move(item));
        }
        return true;
    }
    template <class W>
    static void write(W& w, const Map& m) {
        w.begin_object();
        // std::map iterates in byte order of its keys, so equal maps are written in the same
        // order.
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<T>::write(w, v);
        }
        w.end_object();
    }
};

// A value passed through as it is (payloads whose shape is not ours).
template <>
struct Codec<Value> {
    static bool read(TextReader& r, Value& out);
    // Accepts whatever the value holds, so it returns true without touching the error argument.
    static bool read(const Value& v, Value& out, Error&) {
        out = v;
        return true;
    }
    static void write(TextWriter& w, const Value& v);
    static void write(ValueWriter& w, const Value& v);
};

// Records and enumerations: through the functions TALVO_JSON_DECLARE declares.
template <class T>
    requires requires(TextReader& r, T& t) { json_read(r, t); }
// Chosen when json_read(r, t) compiles for T. The functions are found through the namespace of T,
// so TALVO_JSON_DECLARE has to stand in that namespace and be visible before Codec<T> is first
// used. A record inside another record comes back through here, which is how nesting works.
struct Codec<T> {
    static bool read(TextReader& r, T& out) { return json_read(r, out); }
    static bool read(const Value& v, T& out, Error& e) { return json_read(v, out, e); }
    template <class W>
    static void write(W& w, const T& value) {
        json_write(w, value);
    }
};

// ---- Record descriptions -------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One member of a record: its JSON key, the pointer that reaches it, and what to do when it is
// absent. The modifiers return changed copies, so they chain inside a constexpr description:
// field(...).alias(...).or_default().
template <class R, class T>
struct Field {
    using Type = T;
    std::string_view key;
    T R::*member;
    // Room for two aliases. A third call to alias() in a constexpr description indexes past the
    // array, which stops compilation.
    std::array<std::string_view, 2> aliases{};
    std::size_t alias_count = 0;
    bool defaulted = false;
    // Null means that field_default() goes on to the record's defaults, and then to T{}.
    T (*default_fn)() = nullptr;
    bool omit_if_none = false;

    // Another key accepted on reading only.
    constexpr Field alias(std::string_view a) const {
        Field f = *this;
        f.aliases[f.alias_count++] = a;
        return f;
    }
    // Absent → fn(), or the record's defaults, or T{}.
    constexpr Field or_default(T (*fn)() = nullptr) const {
        Field f = *this;
        f.defaulted = true;
        f.default_fn = fn;
        return f;
    }
    // An absent optional value is left out instead of written as null.
    constexpr Field omit_when_none() const
        requires is_optional<T>::value
    {
        Field f = *this;
        f.omit_if_none = true;
        return f;
    }

    bool matches(std::string_view k) const {
        if (k == key) return true;
        // Compares the slots in use and no more. The unused ones are default-constructed empty
        // views, which an empty key in the input would equal.
        for (std::size_t i = 0; i < alias_count; ++i)
            if (k == aliases[i]) return true;
        return false;
    }
    // An optional field may be absent from an object, but in the array form
    // its element must be there unless it has a default.
    bool required_in_object() const { return !defaulted && !is_optional<T>::value; }
};

// Deduces R and T from the member pointer, so a description names neither.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return Field<R, T>{key, member};
}

// The order of `fields` carries meaning: it is the order members are written in, the order the
// array form is read in, and the bit positions of the seen mask. Reordering fields therefore
// changes how existing array-form input is understood.
template <class R, class... Fs>
struct RecordDesc {
    std::string_view name;
    std::tuple<Fs...> fields;
    // Where defaulted fields without a function of their own take their value.
    R (*defaults)() = nullptr;

    static constexpr std::size_t size = sizeof...(Fs);
    static_assert(sizeof...(Fs) <= 64, "seen-fields mask holds 64");

    // Takes a function and not a value, so the description stays constexpr even when R holds
    // strings or vectors, and the defaults are built when a read needs them.
    constexpr RecordDesc with_defaults(R (*fn)()) const {
        RecordDesc d = *this;
        d.defaults = fn;
        return d;
    }
};

// R is given by the caller because it cannot be deduced from `fields` alone when there are none;
// the field types follow from the arguments.
template <class R, class... Fs>
constexpr RecordDesc<R, Fs...> record(std::string_view name, Fs... fields) {
    return RecordDesc<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

template <class E, std::size_t N>
struct EnumDesc {
    std::array<std::pair<E, std::string_view>, N> values;
};

// The first pair fixes E and the rest are counted, so a description has at least one value and N
// follows from the list: two pairs give N = 2.
template <class E, class... V>
constexpr auto enumeration(std::pair<E, std::string_view> first, V... rest) {
    return EnumDesc<E, 1 + sizeof...(V)>{{first, rest...}};
}

namespace detail {

// Calls f(i, field) in declaration order. The index comes as an integral_constant, so i() yields
// its number. The walk has no early exit, so callbacks that can fail test an `ok` flag on entry
// and return at once when it is false.
template <class Tuple, class F>
void for_each_indexed(Tuple& t, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_const_t<Tuple>>>{});
}

// Calls f(field) for the field at a runtime index.
template <class Tuple, class F>
bool visit_at(Tuple& t, std::size_t index, F&& f) {
    // The || fold stops at the matching index, so f runs at most once. f has to be generic, since
    // each field may have a different type.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Stays false when no field has this index, so such a call looks like a failed one.
        bool result = false;
        (void)((I == index ? (result = f(std::get<I>(t)), true) : false) || ...);
        return result;
    }(std::make_index_sequence<std::tuple_size_v<std::remove_const_t<Tuple>>>{});
}

// Gives the index of the field that key or one of its aliases names, or -1 when there is none. If
// two fields accept the same key, the one declared first gets it.
template <class Desc>
int match_field(const Desc& d, std::string_view key) {
    int found = -1;
    for_each_indexed(d.fields, [&](auto i, const auto& f) {
        if (found < 0 && f.matches(key)) found = static_cast<int>(i());
    });
    return found;
}

// Picks the value for an absent field: its own function first, then the member of the record's
// defaults, then T{}. In that last case the member's initialiser in the struct plays no part: a
// bool initialised to true there becomes false unless with_defaults() is used.
template <class Desc, class Fld, class R>
auto field_default(const Desc& d, const Fld& f, std::optional<R>& defaults) {
    if (f.default_fn) return f.default_fn();
    if (d.defaults) {
        // The caller keeps `defaults` for the length of one read, so d.defaults() runs at most
        // once however many fields need it.
        if (!defaults) defaults = d.defaults();
        return (*defaults).*(f.member);
    }
    return typename Fld::Type{};
}

template <class Desc>
const std::string& type_name(const Desc& d) {
    // The static belongs to this instantiation, and Desc includes the record type, so two records
    // do not share a name. It is built on first use and returned by reference.
    static const std::string name = fmt::format("struct {}", d.name);
    return name;
}

// "struct X with N elements", used when an array form ends too early.
template <class Desc>
const std::string& array_form_name(const Desc& d) {
    static const std::string name =
        fmt::format("struct {} with {} element{}", d.name, Desc::size, Desc::size == 1 ? "" : "s");
    return name;
}

// After an object's members: the first missing required field in
// declaration order fails; the others take their defaults or none.
template <class Desc, class R, class Fail>
bool finish_object(const Desc& d, R& out, std::uint64_t seen, Fail&& fail) {
    bool ok = true;
    std::optional<R> defaults;
    for_each_indexed(d.fields, [&](auto i, const auto& f) {
        // Bit i set means field i was read and must be kept. For a HistoryRecord with just id and
        // createdAt, seen is 0b11: recordType at index 2 gets its default, then rawText at index 3
        // fails as missing and the remaining fields are passed over.
        if (!ok || (seen >> i()) & 1) return;
        using T = typename std::remove_cvref_t<decltype(f)>::Type;
        if (f.defaulted) {
            out.*(f.member) = field_default(d, f, defaults);
        } else if constexpr (is_optional<T>::value) {
            (out.*(f.member)).reset();
        } else {
            ok = fail(fmt::format("missing field `{}`", f.key));
        }
    });
    return ok;
}

// Accepts a record as an object matched by key, or as an array matched by position. Members are
// read straight into out, so an error halfway leaves the earlier ones changed.
template <class R>
bool read_record(TextReader& r, R& out) {
    const auto& d = Describe<R>::desc;
    const int c = r.skip_ws();
    if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
    bool ok;
    if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        std::uint64_t seen = 0;
        bool first = true, has = false;
        std::string_view key;
        while ((ok = r.next_key(first, has, key)) && has) {
            const int idx = match_field(d, key);
            if (idx < 0) {
                // An unknown key is passed over, but its value still has to be consumed, or the
                // next next_key() would start in the middle of this member.
                if (!(ok = r.expect_colon() && r.skip_value())) break;
                continue;
            }
            if ((seen >> idx) & 1) {
                // Names the field by its main key, even if the input repeated it through an alias.
                visit_at(d.fields, static_cast<std::size_t>(idx), [&](const auto& f) {
                    return r.fail_custom(fmt::format("duplicate field `{}`", f.key));
                });
                ok = false;
                break;
            }
            if (!(ok = r.expect_colon())) break;
            ok = visit_at(d.fields, static_cast<std::size_t>(idx), [&](const auto& f) {
                using T = typename std::remove_cvref_t<decltype(f)>::Type;
                return Codec<T>::read(r, out.*(f.member));
            });
            if (!ok) break;
            // Set after a successful read. The bit guards against a second occurrence and keeps
            // finish_object() from replacing the value with a default.
            seen |= std::uint64_t{1} << idx;
        }
        // Runs once the members are used up, since until then an absent field may still turn up.
        if (ok) ok = finish_object(d, out, seen, [&](std::string m) { return r.fail_custom(std::move(m)); });
        r.leave();
        ok = r.end_object(!ok) && ok;
    } else if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        ok = true;
        bool first = true, more = true;
        std::optional<R> defaults;
        for_each_indexed(d.fields, [&](auto i, const auto& f) {
            if (!ok) return;
            using T = typename std::remove_cvref_t<decltype(f)>::Type;
            bool has = false;
            // Once next_element() has reported the end, it is not asked again; the remaining
            // fields go straight to their default or to the error.
            if (more) {
                if (!(ok = r.next_element(first, has))) return;
                more = has;
            }
            if (has) {
                ok = Codec<T>::read(r, out.*(f.member));
            } else if (f.defaulted) {
                out.*(f.member) = field_default(d, f, defaults);
            } else {
                // The array form is stricter than the object form: an optional field without
                // or_default() fails here too. For ChatTurn, ["user"] fills role, then index 1
                // finds nothing and gives "invalid length 1, expected struct ChatTurn with 2
                // elements".
                ok = r.fail_custom(fmt::format("invalid length {}, expected {}", i(), array_form_name(d)));
            }
        });
        r.leave();
        ok = r.end_array(!ok) && ok;
    } else {
        ok = r.invalid_type_here(type_name(d));
    }
    if (!ok) r.fix_position();
    return ok;
}

template <class R>
bool read_record(const Value& v, R& out, Error& e) {
    const auto& d = Describe<R>::desc;
    if (v.is_object()) {
        std::uint64_t seen = 0;
        // A Value's object iterates in sorted key order, so with several bad members the error is
        // for the first by key, not the first declared.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const int idx = match_field(d, it.key());
            if (idx < 0) continue;
            const bool ok = visit_at(d.fields, static_cast<std::size_t>(idx), [&](const auto& f) {
                using T = typename std::remove_cvref_t<decltype(f)>::Type;
                // An object in a Value holds a key once, so a repeat arises when a field's key and
                // its alias, or two of its aliases, are both present.
                if ((seen >> idx) & 1) return custom(e, fmt::format("duplicate field `{}`", f.key));
                return Codec<T>::read(it.value(), out.*(f.member), e);
            });
            if (!ok) return false;
            seen |= std::uint64_t{1} << idx;
        }
        return finish_object(d, out, seen, [&](std::string m) { return custom(e, std::move(m)); });
    }
    if (v.is_array()) {
        bool ok = true;
        std::optional<R> defaults;
        for_each_indexed(d.fields, [&](auto i, const auto& f) {
            if (!ok) return;
            using T = typename std::remove_cvref_t<decltype(f)>::Type;
            if (i() < v.size()) {
                ok = Codec<T>::read(v[i()], out.*(f.member), e);
            } else if (f.defaulted) {
                out.*(f.member) = field_default(d, f, defaults);
            } else {
                ok = custom(e, fmt::format("invalid length {}, expected {}", i(), array_form_name(d)));
            }
        });
        // The loop above visits the declared fields alone, so surplus elements are caught here.
        // Three elements for ChatTurn give "invalid length 3", with out already filled from the
        // first two.
        if (ok && v.size() > Describe<R>::desc.size)
            return custom(e, fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return ok;
    }
    return invalid_type(e, v, type_name(d));
}

// Writes the object form under the main keys. Aliases and the array form are accepted on reading
// but not produced, so input in an older key is rewritten under the current one.
template <class R, class W>
void write_record(W& w, const R& value) {
    const auto& d = Describe<R>::desc;
    w.begin_object();
    for_each_indexed(d.fields, [&](auto, const auto& f) {
        using T = typename std::remove_cvref_t<decltype(f)>::Type;
        const auto& member = value.*(f.member);
        if constexpr (is_optional<T>::value) {
            // Leaves this one field's callback, and the walk goes on with the next field. Without
            // the flag, an empty optional is written as null; both forms read back as none.
            if (f.omit_if_none && !member) return;
        }
        w.key(f.key);
        Codec<T>::write(w, member);
    });
    w.end_object();
}

// Lists the accepted names for the error text. RecordType has two, giving "`transcription` or
// `chat`"; three or more give "one of `a`, `b`, `c`".
template <class Desc>
std::string one_of(const Desc& d) {
    const auto& v = d.values;
    if (v.size() == 1) return fmt::format("`{}`", v[0].second);
    if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0].second, v[1].second);
    std::string s = "one of ";
    for (std::size_t i = 0; i < v.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", v[i].second);
    return s;
}

// Compares names exactly, case included. On failure out is left alone and message is filled, so
// the text and Value readers can each report it in their own way.
template <class E>
bool lookup_variant(std::string_view text, E& out, std::string& message) {
    const auto& d = Describe<E>::desc;
    for (const auto& [value, name] : d.values) {
        if (name == text) {
            out = value;
            return true;
        }
    }
    message = fmt::format("unknown variant `{}`, expected {}", text, one_of(d));
    return false;
}

// A unit variant: "text", or {"text": null}.
template <class E>
bool read_enum(TextReader& r, E& out) {
    const int c = r.skip_ws();
    std::string message;
    std::string_view text;
    // Shared by both forms: the bare string, and the key of the object form. It expects the
    // opening quote to be next and unread.
    auto variant = [&] {
        r.eat();
        if (!r.read_string(text)) return false;
        if (lookup_variant(text, out, message)) return true;
        r.fail_custom(std::move(message));
        r.fix_position();
        return false;
    };
    if (c == '"') return variant();
    if (c == TextReader::kEof) return r.fail_at_peek("EOF while parsing a value");
    if (c != '{') return r.fail_at_peek("expected value");

    if (!r.enter()) return false;
    r.eat();
    const int k = r.skip_ws();
    bool ok;
    // The object's key is the variant name, so it goes through the same lookup as a bare string.
    if (k == '"') {
        ok = variant();
    } else if (k == TextReader::kEof) {
        ok = r.fail_at_peek("EOF while parsing a value");
    } else {
        ok = r.invalid_type_here("variant identifier");
        r.fix_position();
    }
    // From here each step runs only if the earlier ones succeeded, so the first error is the one
    // that stays.
    ok = ok && r.expect_colon();
    if (ok) {
        const int u = r.skip_ws();
        if (u == 'n') {
            r.eat();
            ok = r.expect_ident("ull");
        } else if (u == TextReader::kEof) {
            ok = r.fail_at_peek("EOF while parsing a value");
        } else {
            ok = r.invalid_type_here("unit");
            r.fix_position();
        }
    }
    // Pairs with enter() on the failing path as well, so it has to come before the return below.
    r.leave();
    if (!ok) return false;
    // The object must close right after its one member: in {"chat": null, "x": 1} the next byte is
    // a comma, which fails with "expected value".
    const int end = r.skip_ws();
    if (end == '}') {
        r.eat();
        return true;
    }
    return r.fail(end == TextReader::kEof ? "EOF while parsing an object" : "expected value");
}

template <class E>
bool read_enum(const Value& v, E& out, Error& e) {
    std::string message;
    if (v.is_string()) {
        return lookup_variant(v.get_ref<const std::string&>(), out, message) || custom(e, std::move(message));
    }
    if (v.is_object()) {
        // Checked before begin() is dereferenced, which an empty object would not allow.
        if (v.size() != 1) return custom(e, "invalid value: map, expected map with a single key");
        const auto it = v.begin();
        // The name is checked before its value, so an unknown variant is reported first. If the
        // value then is not null, out has already been set.
        if (!lookup_variant(it.key(), out, message)) return custom(e, std::move(message));
        if (!it.value().is_null()) return invalid_type(e, it.value(), "unit");
        return true;
    }
    return invalid_type(e, v, "string or map");
}

// Gives an empty view for a value the description lacks, and write_enum() would write that as an
// empty string. A new enumerator therefore needs its pair in enumeration().
template <class E>
std::string_view enum_text(E value) {
    for (const auto& [v, name] : Describe<E>::desc.values)
        if (v == value) return name;
    return {};
}

template <class E, class W>
void write_enum(W& w, E value) {
    w.string(enum_text(value));
}

}  // namespace detail

// ---- Entry points ----------------------------------------------------------

// Reads a whole JSON text as T; errors carry their line and column.
template <class T>
Result<T> from_text(std::string_view text) {
    // The reader holds both the position and the error, so it outlives the read and hands over the
    // error at the end. T has to be default-constructible, and a partly filled out is dropped on
    // failure.
    TextReader r(text);
    T out{};
    if (!Codec<T>::read(r, out) || !r.end_document()) return r.take_error();
    return out;
}

// Reads T from a value; errors carry the message alone.
template <class T>
Result<T> from_value(const Value& v) {
    T out{};
    Error e;
    if (!Codec<T>::read(v, out, e)) return e;
    return out;
}

template <class T>
std::string to_text(const T& value) {
    TextWriter w(false);
    Codec<T>::write(w, value);
    return w.take();
}

template <class T>
std::string to_pretty_text(const T& value) {
    TextWriter w(true);
    Codec<T>::write(w, value);
    return w.take();
}

// Uses the same codecs as to_text(), with a writer that builds a Value, so keys, omitted fields
// and enumeration names follow the same description.
template <class T>
Value to_value(const T& value) {
    ValueWriter w;
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace talvo::json

// Defines the functions TALVO_JSON_DECLARE declared, from Describe<T>. Use at
// namespace scope of the type's own namespace.
#define TALVO_JSON_DEFINE(T)                                                                 \
    bool json_read(::talvo::json::TextReader& r, T& out) {                                   \
        if constexpr (std::is_enum_v<T>) return ::talvo::json::detail::read_enum(r, out);    \
        else return ::talvo::json::detail::read_record(r, out);                              \
    }                                                                                        \
    bool json_read(const ::talvo::json::Value& v, T& out, ::talvo::json::Error& e) {         \
        if constexpr (std::is_enum_v<T>) return ::talvo::json::detail::read_enum(v, out, e); \
        else return ::talvo::json::detail::read_record(v, out, e);                           \
    }                                                                                        \
    void json_write(::talvo::json::TextWriter& w, const T& value) {                          \
        if constexpr (std::is_enum_v<T>) ::talvo::json::detail::write_enum(w, value);        \
        else ::talvo::json::detail::write_record(w, value);                                  \
    }                                                                                        \
    void json_write(::talvo::json::ValueWriter& w, const T& value) {                         \
        if constexpr (std::is_enum_v<T>) ::talvo::json::detail::write_enum(w, value);        \
        else ::talvo::json::detail::write_record(w, value);                                  \
    }
