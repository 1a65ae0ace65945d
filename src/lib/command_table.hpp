#pragma once
// How a command is described for the dispatcher: one line of the table in
// commands.cpp, with the name, where the body runs, the typed readers of its
// arguments in reading order, and the body.
//
//   sync("open_privacy_settings", open_privacy_settings_command, arg<std::string>("panel")),
//   async("list_audio_devices", list_audio_devices, state()),
//   blocking("set_api_key", set_api_key_command, arg<std::string>("provider"), arg<std::string>("key")),
//
// Adding a command:
//   1. Write its body as a plain function taking the values of its readers in
//      order: app() gives AppHandle&, state() gives std::shared_ptr<AppState>,
//      arg<T>("camelKey") gives T read from the payload (any T with a JSON
//      codec: text, bool, integers, lists, records described once, json::Value),
//      opt<T>("camelKey") gives std::optional<T> (absent or null: none).
//   2. Let it answer CommandAnswer, Result<T> (T written as JSON; void answers
//      null; an error answers its display text) or, for async(), a
//      runtime::Task of either.
//   3. Pick where it runs: sync() on the main thread (window work, short
//      calls), async() as a task on the runtime (its body is a coroutine and
//      must not block), blocking() as a task whose body runs on the blocking
//      pool (file, keyring or settings-lock work written as plain code).
//   4. Replace its not_built(...) line in commands.cpp with that line.
//
// Reading stops at the first argument that fails; its text is the answer and
// the body does not run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/commands.hpp"
#include "config/json_codec.hpp"
#include "lib/app_handle.hpp"
#include "runtime/task.hpp"

namespace talvo::lib {

// One call on its way to its body: the command's name, the payload and the
// application. Reading is one key at a time, in the order of the readers.
class Invocation {
public:
    Invocation(std::shared_ptr<AppHandle> app, std::string command, std::optional<std::string> payload_json);

    const std::string& command() const { return command_; }
    std::size_t payload_bytes() const { return payload_ ? payload_->size() : 0; }
    AppHandle& app() const { return *app_; }

    // The managed state, or false with the not-managed text.
    bool read_state(std::shared_ptr<AppState>& out, std::string& error) const;

    // A payload argument. False with the invalid-args text on failure.
    template <class T>
    bool read(std::string_view key, T& out, std::string& error) {
        const json::Value* v = lookup(key, false, error);
        if (!v) return false;
        json::Error e;
        if (json::Codec<T>::read(*v, out, e)) return true;
        error = invalid_args(key, e.display());
        return false;
    }

    // An optional payload argument: an absent key or null gives none.
    template <class T>
    bool read_optional(std::string_view key, std::optional<T>& out, std::string& error) {
        const json::Value* v = lookup(key, true, error);
        if (!v) {
            out.reset();
            return error.empty();
        }
        json::Error e;
        if (json::Codec<std::optional<T>>::read(*v, out, e)) return true;
        error = invalid_args(key, e.display());
        return false;
    }

    // "invalid args `{key}` for command `{command}`: {description}"
    std::string invalid_args(std::string_view key, std::string_view description) const;

    // What is held until the command's job begins (see received_commands.hpp).
    void hold_until_begun(std::shared_ptr<void> mark) { not_begun_ = std::move(mark); }
    std::shared_ptr<void> take_not_begun() { return std::move(not_begun_); }

private:
    // The key's value in the payload object. Null with `error` set when it
    // cannot be read, null with `error` empty for an absent optional key.
    const json::Value* lookup(std::string_view key, bool optional, std::string& error);

    std::shared_ptr<AppHandle> app_;
    std::string command_;
    std::optional<std::string> payload_;  // none: the call carried raw bytes
    bool parsed_ = false;
    std::optional<json::Value> value_;    // after parsing; none when the text did not parse
    std::string parse_error_;
    std::shared_ptr<void> not_begun_;
};

// ---- Readers ----------------------------------------------------------------

// The application handle, as the body's AppHandle& parameter.
struct AppRef {
    AppHandle* handle = nullptr;
    operator AppHandle&() const { return *handle; }
};

struct AppReader {
    using type = AppRef;
    bool read(Invocation& in, AppRef& out, std::string&) const {
        out.handle = &in.app();
        return true;
    }
};

struct StateReader {
    using type = std::shared_ptr<AppState>;
    bool read(Invocation& in, type& out, std::string& error) const { return in.read_state(out, error); }
};

template <class T>
struct ArgReader {
    using type = T;
    std::string_view key;
    bool read(Invocation& in, T& out, std::string& error) const { return in.read(key, out, error); }
};

template <class T>
struct OptReader {
    using type = std::optional<T>;
    std::string_view key;
    bool read(Invocation& in, type& out, std::string& error) const { return in.read_optional(key, out, error); }
};

// A record whose module is not built yet: read as a JSON object (or the
// array form records also accept) and handed on as a value; anything else
// fails as the record would.
struct PendingRecord {
    json::Value value;
};
struct PendingRecordReader {
    using type = PendingRecord;
    std::string_view key;
    std::string_view record;
    bool read(Invocation& in, PendingRecord& out, std::string& error) const;
};
// A list of such records.
struct PendingRecordsReader {
    using type = std::vector<PendingRecord>;
    std::string_view key;
    std::string_view record;
    bool read(Invocation& in, type& out, std::string& error) const;
};

// The key `app` or `appHandle`: the application handle; never fails.
inline AppReader app() { return {}; }
// The key `state`: the managed application state.
inline StateReader state() { return {}; }
template <class T>
ArgReader<T> arg(std::string_view key) {
    return {key};
}
template <class T>
OptReader<T> opt(std::string_view key) {
    return {key};
}
inline PendingRecordReader pending_record(std::string_view key, std::string_view record) { return {key, record}; }
inline PendingRecordsReader pending_records(std::string_view key, std::string_view record) { return {key, record}; }

// ---- Answers ----------------------------------------------------------------

inline CommandAnswer to_answer(CommandAnswer a) { return a; }

inline CommandAnswer to_answer(Result<void> r) {
    if (!r) return CommandAnswer::error(r.error().display());
    return CommandAnswer::value("null");
}

template <class T>
CommandAnswer to_answer(Result<T> r) {
    if (!r) return CommandAnswer::error(r.error().display());
    return CommandAnswer::value(json::to_text(r.value()));
}

// ---- Table entries ----------------------------------------------------------

enum class CommandKind { Sync, Async };

// What one call of a command may carry: its arguments as JSON text. A larger
// call is refused before it is read, so that no call can make the back end
// hold many times its size; the few commands that carry a settings document
// or a word list take more (with_payload_limit).
inline constexpr std::size_t kCommandPayloadBytes = 1024 * 1024;

struct CommandSpec {
    std::string_view name;
    CommandKind kind = CommandKind::Async;
    // Sync: runs on the main thread and answers at once.
    std::function<CommandAnswer(Invocation&)> run_sync;
    // Async: the task that answers.
    std::function<runtime::Task<CommandAnswer>(Invocation)> run_async;
    // Async on the blocking pool: a quit waits for its job to begin.
    bool on_blocking_pool = false;
    std::size_t max_payload_bytes = kCommandPayloadBytes;
};

namespace detail {

template <class... R>
bool read_all(Invocation& in, const std::tuple<R...>& readers, std::tuple<typename R::type...>& out,
              std::string& error) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (std::get<I>(readers).read(in, std::get<I>(out), error) && ...);
    }(std::index_sequence_for<R...>{});
}

std::string panic_text(std::string_view command, std::string_view what);
// The refusal of a call whose arguments are larger than its command takes.
std::string payload_too_large_text(std::string_view command, std::size_t bytes, std::size_t limit);
std::string not_built_text(std::string_view command);
runtime::Task<CommandAnswer> answer_not_built(std::string_view command);

template <class F, class... R>
runtime::Task<CommandAnswer> run_coroutine(F fn, std::tuple<R...> readers, Invocation in) {
    std::tuple<typename R::type...> values;
    std::string error;
    if (!read_all(in, readers, values, error)) co_return CommandAnswer::error(std::move(error));
    try {
        auto result = co_await std::apply(fn, std::move(values));
        co_return to_answer(std::move(result));
    } catch (const std::exception& e) {
        co_return CommandAnswer::error(panic_text(in.command(), e.what()));
    }
}

template <class F, class... R>
runtime::Task<CommandAnswer> run_on_blocking_pool(F fn, std::tuple<R...> readers, Invocation in) {
    std::tuple<typename R::type...> values;
    std::string error;
    if (!read_all(in, readers, values, error)) co_return CommandAnswer::error(std::move(error));
    auto job = [fn = std::move(fn), values = std::move(values), not_begun = in.take_not_begun()]() mutable {
        not_begun.reset();
        return to_answer(std::apply(fn, std::move(values)));
    };
    auto joined = co_await runtime::spawn_blocking(std::move(job));
    if (!joined) co_return CommandAnswer::error(panic_text(in.command(), joined.error().message()));
    co_return std::move(joined).value();
}

}  // namespace detail

template <class F, class... R>
CommandSpec sync(std::string_view name, F fn, R... readers) {
    auto run = [fn = std::move(fn), readers = std::make_tuple(readers...)](Invocation& in) -> CommandAnswer {
        std::tuple<typename R::type...> values;
        std::string error;
        if (!detail::read_all(in, readers, values, error)) return CommandAnswer::error(std::move(error));
        try {
            return to_answer(std::apply(fn, std::move(values)));
        } catch (const std::exception& e) {
            return CommandAnswer::error(detail::panic_text(in.command(), e.what()));
        }
    };
    return CommandSpec{name, CommandKind::Sync, std::move(run), {}};
}

template <class F, class... R>
CommandSpec async(std::string_view name, F fn, R... readers) {
    auto run = [fn = std::move(fn), readers = std::make_tuple(readers...)](Invocation in) {
        return detail::run_coroutine(fn, readers, std::move(in));
    };
    return CommandSpec{name, CommandKind::Async, {}, std::move(run)};
}

template <class F, class... R>
CommandSpec blocking(std::string_view name, F fn, R... readers) {
    auto run = [fn = std::move(fn), readers = std::make_tuple(readers...)](Invocation in) {
        return detail::run_on_blocking_pool(fn, readers, std::move(in));
    };
    return CommandSpec{name, CommandKind::Async, {}, std::move(run), true};
}

// `spec`, taking calls of up to `bytes` of arguments.
inline CommandSpec with_payload_limit(CommandSpec spec, std::size_t bytes) {
    spec.max_payload_bytes = bytes;
    return spec;
}

// A command whose module is not built yet: its arguments are read as they
// will be, then it answers that it is not available yet.
template <class... R>
CommandSpec not_built(std::string_view name, CommandKind kind, R... readers) {
    if (kind == CommandKind::Sync) {
        auto body = [name](const typename R::type&...) { return CommandAnswer::error(detail::not_built_text(name)); };
        return sync(name, body, readers...);
    }
    auto body = [name](const typename R::type&...) { return detail::answer_not_built(name); };
    return async(name, body, readers...);
}

}  // namespace talvo::lib
