#include "lib/dispatcher.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <fmt/format.h>

#include "config/json_value.hpp"
#include "lib/command_table.hpp"
#include "lib/received_commands.hpp"
#include "base/logging.hpp"
#include "runtime/task.hpp"

namespace talvo::lib {

namespace shell = platform::shell;

namespace {

constexpr std::string_view kLog = "talvo_lib::lib::dispatcher";

// Answers a call once; later answers are dropped.
class Responder {
public:
    explicit Responder(std::function<void(bool, std::string)> respond)
        : state_(std::make_shared<State>(std::move(respond))) {}

    void answer(CommandAnswer a) const {
        if (state_->answered.exchange(true)) return;
        if (state_->respond) state_->respond(a.ok, std::move(a.text));
    }

private:
    struct State {
        explicit State(std::function<void(bool, std::string)> r) : respond(std::move(r)) {}
        std::function<void(bool, std::string)> respond;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

// A call this large is parsed into many small blocks, which glibc keeps in
// the middle of its heap once freed; they are handed back after the answer,
// so that one large call does not leave talvo holding many times its size.
constexpr std::size_t kLargePayloadBytes = 256 * 1024;

runtime::Task<void> answer_async(std::shared_ptr<const CommandTable> table, const CommandSpec* spec, Invocation in,
                                 Responder responder) {
    const bool large = in.payload_bytes() >= kLargePayloadBytes;
    CommandAnswer a;
    try {
        a = co_await spec->run_async(std::move(in));
    } catch (const std::exception& e) {
        a = CommandAnswer::error(detail::panic_text(spec->name, e.what()));
    }
    responder.answer(std::move(a));
    if (large) ::malloc_trim(0);
    (void)table;  // keeps `spec` alive until the answer
}

}  // namespace

// ---- Invocation -------------------------------------------------------------

Invocation::Invocation(std::shared_ptr<AppHandle> app, std::string command, std::optional<std::string> payload_json)
    : app_(std::move(app)), command_(std::move(command)), payload_(std::move(payload_json)) {}

bool Invocation::read_state(std::shared_ptr<AppState>& out, std::string& error) const {
    out = app_->state();
    if (out) return true;
    error = fmt::format(
        "state not managed for field `state` on command `{}`. The application state must be registered with the "
        "shell before this command is used.",
        command_);
    return false;
}

std::string Invocation::invalid_args(std::string_view key, std::string_view description) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description);
}

const json::Value* Invocation::lookup(std::string_view key, bool optional, std::string& error) {
    error.clear();
    if (!payload_) {
        error = invalid_args(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                             key));
        return nullptr;
    }
    if (!parsed_) {
        parsed_ = true;
        auto v = json::parse_value(*payload_);
        if (v) value_ = std::move(*v);
        else parse_error_ = v.error().json_error() ? v.error().json_error()->display() : v.error().detail();
    }
    if (!value_) {
        error = invalid_args(key, parse_error_);
        return nullptr;
    }
    if (value_->is_object()) {
        auto it = value_->find(std::string(key));
        if (it != value_->end()) return &*it;
    }
    if (!optional) error = invalid_args(key, fmt::format("command {} missing required key {}", command_, key));
    return nullptr;
}

bool PendingRecordReader::read(Invocation& in, PendingRecord& out, std::string& error) const {
    if (!in.read(key, out.value, error)) return false;
    if (out.value.is_object() || out.value.is_array()) return true;
    error = in.invalid_args(key, fmt::format("invalid type: {}, expected struct {}", json::unexpected_value(out.value),
                                             record));
    return false;
}

bool PendingRecordsReader::read(Invocation& in, std::vector<PendingRecord>& out, std::string& error) const {
    std::vector<json::Value> values;
    if (!in.read(key, values, error)) return false;
    out.clear();
    for (auto& v : values) {
        if (!v.is_object() && !v.is_array()) {
            error = in.invalid_args(
                key, fmt::format("invalid type: {}, expected struct {}", json::unexpected_value(v), record));
            return false;
        }
        out.push_back(PendingRecord{std::move(v)});
    }
    return true;
}

namespace detail {

std::string panic_text(std::string_view command, std::string_view what) {
    return fmt::format("command {} failed unexpectedly: {}", command, what);
}

std::string payload_too_large_text(std::string_view command, std::size_t bytes, std::size_t limit) {
    return fmt::format("命令 {} 的参数太大（{} 字节，最多 {} 字节），未执行", command, bytes, limit);
}

std::string not_built_text(std::string_view command) {
    return fmt::format("command {} is not available yet in this build", command);
}

runtime::Task<CommandAnswer> answer_not_built(std::string_view command) {
    co_return CommandAnswer::error(not_built_text(command));
}

}  // namespace detail

// ---- Table and permissions --------------------------------------------------

std::shared_ptr<const CommandTable> make_command_table(std::vector<CommandSpec> specs) {
    auto table = std::make_shared<CommandTable>();
    for (auto& spec : specs) {
        std::string name(spec.name);
        table->insert_or_assign(std::move(name), std::move(spec));
    }
    return table;
}

Result<CommandPermissions> CommandPermissions::from_permission_set(std::string_view json_text) {
    auto v = json::parse_value(json_text);
    if (!v) return v.take_error();
    auto windows = v->find("windows");
    if (!v->is_object() || windows == v->end())
        return AppError::config("the permission set names no windows");
    std::vector<std::string> labels;
    auto read = json::from_value<std::vector<std::string>>(*windows);
    if (!read) return read.take_error();
    return for_windows(std::move(*read));
}

CommandPermissions CommandPermissions::for_windows(std::vector<std::string> labels) {
    CommandPermissions p;
    for (auto& l : labels) p.windows_.insert(std::move(l));
    return p;
}

bool CommandPermissions::allows(std::string_view window, std::string_view) const { return windows_.contains(window); }

std::string CommandPermissions::refusal(std::string_view window, std::string_view command) {
    return fmt::format("command `{}` is not allowed for window `{}`", command, window);
}

// ---- Dispatcher -------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<AppHandle> app, std::shared_ptr<const CommandTable> table,
                       CommandPermissions permissions)
    : app_(std::move(app)), table_(std::move(table)), permissions_(std::move(permissions)) {}

bool Dispatcher::invoke(shell::CommandCall call) {
    auto it = table_->find(call.name);
    if (it == table_->end()) return false;
    const CommandSpec* spec = &it->second;
    Responder responder(std::move(call.respond));

    if (!permissions_.allows(call.window, call.name)) {
        log::warn(kLog, "Refused a command from a window without the permission",
                  {{"command", call.name}, {"window", call.window}});
        responder.answer(CommandAnswer::error(CommandPermissions::refusal(call.window, call.name)));
        return true;
    }

    if (const std::size_t bytes = call.payload_json ? call.payload_json->size() : 0; bytes > spec->max_payload_bytes) {
        log::warn(kLog, "Refused a call larger than its command takes",
                  {{"command", call.name}, {"bytes", std::to_string(bytes)}});
        responder.answer(CommandAnswer::error(detail::payload_too_large_text(call.name, bytes, spec->max_payload_bytes)));
        return true;
    }
    Invocation in(app_, std::move(call.name), std::move(call.payload_json));
    if (spec->on_blocking_pool) in.hold_until_begun(blocking_commands_received().mark());
    if (spec->kind == CommandKind::Sync) {
        auto table = table_;
        auto run = [table, spec, in = std::move(in), responder]() mutable {
            CommandAnswer a;
            try {
                a = spec->run_sync(in);
            } catch (const std::exception& e) {
                a = CommandAnswer::error(detail::panic_text(spec->name, e.what()));
            }
            responder.answer(std::move(a));
        };
        auto queued = app_->shell().run_on_main_thread(std::move(run));
        if (!queued) responder.answer(CommandAnswer::error(queued.error().detail()));
        return true;
    }
    runtime::spawn(app_->executor(), answer_async(table_, spec, std::move(in), responder));
    return true;
}

shell::CommandHandler Dispatcher::handler() {
    return [self = shared_from_this()](shell::CommandCall call) { return self->invoke(std::move(call)); };
}

shell::CommandHandler invoke_handler(std::shared_ptr<AppHandle> app, CommandPermissions permissions) {
    auto d = std::make_shared<Dispatcher>(std::move(app), all_commands(), std::move(permissions));
    return d->handler();
}

}  // namespace talvo::lib
