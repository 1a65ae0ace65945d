#pragma once
// The back end's one error type, and the result type that carries it.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/json_error.hpp"

namespace talvo {

// An error of the operating system's file and I/O facilities.
struct IoError {
    std::string text;

    // "<system message> (os error <n>)", the form every OS failure is shown in.
    static IoError from_errno(int code);
    static IoError other(std::string text) { return IoError{std::move(text)}; }
};

// The system takes texts as C strings: one holding a NUL byte would reach
// it cut short, naming something else. Such a text is refused with this.
inline constexpr std::string_view kNulByteText = "nul byte found in provided data";
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An error of the HTTP client.
struct HttpError {
    std::string text;
};

class AppError {
public:
    enum class Kind {
        Audio,
        Vad,
        Stt,
        Polish,
        Injection,
        Config,
        Hotkey,
        Session,
        Feishu,
        Auth,
        Io,
        Serialization,
        Http,
    };

    static AppError audio(std::string d) { return {Kind::Audio, std::move(d)}; }
    static AppError vad(std::string d) { return {Kind::Vad, std::move(d)}; }
    static AppError stt(std::string d) { return {Kind::Stt, std::move(d)}; }
    static AppError polish(std::string d) { return {Kind::Polish, std::move(d)}; }
    static AppError injection(std::string d) { return {Kind::Injection, std::move(d)}; }
    static AppError config(std::string d) { return {Kind::Config, std::move(d)}; }
    static AppError hotkey(std::string d) { return {Kind::Hotkey, std::move(d)}; }
    static AppError session(std::string d) { return {Kind::Session, std::move(d)}; }
    static AppError feishu(std::string d) { return {Kind::Feishu, std::move(d)}; }
    static AppError auth(std::string d) { return {Kind::Auth, std::move(d)}; }

    // Wrapping a facility's failure unchanged is implicit, so a function that
    // returns Result<T> can pass one straight on.
    AppError(IoError e) : kind_(Kind::Io), detail_(std::move(e)) {}
    AppError(json::Error e) : kind_(Kind::Serialization), detail_(std::move(e)) {}
    AppError(HttpError e) : kind_(Kind::Http), detail_(std::move(e)) {}

    Kind kind() const { return kind_; }

    // The detail alone: the carried text, or the wrapped error's own text.
    std::string detail() const;
    // Prefix for the kind followed by the detail, e.g. "STT error: no model".
    std::string display() const;

    // The wrapped JSON error, for callers that answer with its message alone.
    const json::Error* json_error() const { return std::get_if<json::Error>(&detail_); }

private:
    AppError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}

    Kind kind_;
    std::variant<std::string, IoError, json::Error, HttpError> detail_;
};

template <class E>
struct Unexpected {
    E error;
};

inline Unexpected<AppError> fail(AppError e) { return {std::move(e)}; }

// Either a value or an AppError. Deliberately small: construct from a value or
// from fail(...), test with ok()/operator bool, read with value()/error().
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Unexpected<AppError> e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    Result(AppError e) : v_(std::in_place_index<1>, std::move(e)) {}
    Result(IoError e) : Result(AppError(std::move(e))) {}
    Result(json::Error e) : Result(AppError(std::move(e))) {}
    Result(HttpError e) : Result(AppError(std::move(e))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const AppError& error() const { return std::get<1>(v_); }
    AppError&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected<AppError> e) : err_(std::move(e.error)), failed_(true) {}
    Result(AppError e) : err_(std::move(e)), failed_(true) {}
    Result(IoError e) : Result(AppError(std::move(e))) {}
    Result(json::Error e) : Result(AppError(std::move(e))) {}
    Result(HttpError e) : Result(AppError(std::move(e))) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const AppError& error() const { return err_; }
    AppError&& take_error() { return std::move(err_); }

private:
    AppError err_{IoError{}};
    bool failed_ = false;
};

}  // namespace talvo
