#include "terminal/terminal.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <charconv>
#include <utility>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "runtime/channel.hpp"

namespace talvo::terminal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::terminal";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// A variable of the command's environment; missing or not UTF-8: none.
std::optional<std::string> text_variable(const platform::process::Environment& env, std::string_view name) {
    auto v = env.get(name);
    if (!v || v->empty() || !valid_utf8(*v)) return std::nullopt;
    return v;
}

bool is_folder_on_disk(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

CommandAnswer null_answer() { return CommandAnswer::value("null"); }

// Forwards the shell's output until it ends or the session is stopped.
void forward_output(platform::pty::Pty& pty, const EmitData& emit) {
    std::array<std::uint8_t, kChunkBytes> buffer{};
    for (;;) {
        auto n = pty.read(buffer);
        if (!n || *n == 0) return;
        emit(data_payload(std::span<const std::uint8_t>(buffer.data(), *n)));
    }
}

runtime::Task<void> read_output(std::shared_ptr<platform::pty::Pty> pty, EmitData emit) {
    auto job = [pty = std::move(pty), emit = std::move(emit)] { forward_output(*pty, emit); };
    (void)co_await runtime::spawn_blocking(std::move(job));
}

// One piece of input: none when written (or dropped), else the error text.
std::optional<std::string> write_piece(TerminalSession& session, const PendingInput& piece) {
    try {
        auto written = session.writer.run([&] {
            // What waited before the interrupt key is gone; so is what the
            // shell had not read yet, or the key could never get through.
            if (piece.interrupts) session.pty->discard_input();
            return session.pty->write_all(piece.bytes);
        });
        if (!written) return std::string(kPoisoned);
        if (!*written && !piece.dropped.load()) return written->error().detail();
        return std::nullopt;
    } catch (const std::exception& e) {
        return runtime::JoinError::panicked(e.what()).display();
    }
}

// The session's writer: writes the waiting input until none is left.
void write_input(const std::shared_ptr<TerminalSession>& session) {
    auto& line = session->input;
    for (;;) {
        std::shared_ptr<PendingInput> piece;
        {
            std::lock_guard lock(line.m);
            line.writing.reset();
            if (line.waiting.empty() || line.ended) {
                line.writer_running = false;
                return;
            }
            piece = std::move(line.waiting.front());
            line.waiting.pop_front();
            line.writing = piece;
        }
        piece->done(write_piece(*session, *piece));
    }
}

// Puts `piece` in line; an interrupt key drops what waits before it. Answers
// whether a writer must be started.
bool queue_input(TerminalSession& session, const std::shared_ptr<PendingInput>& piece) {
    auto& line = session.input;
    std::lock_guard lock(line.m);
    if (line.ended) {
        piece->done(std::nullopt);
        return false;
    }
    if (piece->interrupts) {
        for (auto& waiting : line.waiting) waiting->done(std::nullopt);
        line.waiting.clear();
        if (line.writing) {
            line.writing->dropped = true;
            session.pty->cancel_write();
        }
    }
    line.waiting.push_back(piece);
    return !std::exchange(line.writer_running, true);
}

// Ends a session on the blocking pool: reaping waits for the shell.
runtime::Task<void> stop_on_pool(std::shared_ptr<TerminalSession> session) {
    auto job = [session = std::move(session)] { stop_terminal_session(*session); };
    (void)co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace

void terminal_env(platform::pty::Command& command, const std::optional<fs::path>& managed_root,
                  const IsFolder& is_folder) {
    auto& env = command.environment;
    const std::string path = text_variable(env, "PATH").value_or(std::string());

    std::vector<std::string> extra;
    if (managed_root && valid_utf8(managed_root->string())) extra.push_back((*managed_root / "bin").string());
    const auto home = text_variable(env, "HOME");
    if (home) extra.push_back((fs::path(*home) / ".local" / "bin").string());
    std::optional<std::string> npm_global;
    if (home) npm_global = (fs::path(*home) / ".npm-global" / "bin").string();
    if (npm_global && is_folder(*npm_global)) extra.push_back(*npm_global);
    if (const auto prefix = text_variable(env, "npm_config_prefix")) {
        const std::string bin = (fs::path(*prefix) / "bin").string();
        if (bin != npm_global && is_folder(bin)) extra.push_back(bin);
    }

    std::string value;
    std::string listed = "[";
    for (std::size_t i = 0; i < extra.size(); ++i) {
        if (i) {
            value += ':';
            listed += ", ";
        }
        value += extra[i];
        listed += log::debug_quoted(extra[i]);
    }
    listed += "]";
    if (!path.empty()) {
        if (!value.empty()) value += ':';
        value += path;
    }
    log::info(kLog, "terminal: augmented PATH extra={}", listed);
    env.set("PATH", value);
}

std::string data_payload(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + 2);
    out += '[';
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        const auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
        out.append(digits, end);
    }
    out += ']';
    return out;
}

void stop_terminal_session(TerminalSession& session) {
    {
        // Input still waiting is lost, as it is without a session.
        std::lock_guard lock(session.input.m);
        session.input.ended = true;
        for (auto& waiting : session.input.waiting) waiting->done(std::nullopt);
        session.input.waiting.clear();
        if (session.input.writing) session.input.writing->dropped = true;
    }
    if (session.reader_task.valid()) session.reader_task.abort();
    // Also wakes a write waiting for room.
    session.pty->close();
    (void)session.child.run([&] {
        session.pty->kill();
        return true;
    });
}

void stop_terminal_at_exit(Slot& slot) {
    // The commands hold the slot only briefly: no write waits inside it.
    auto guard = slot.blocking_lock();
    if (auto session = std::exchange(*guard, nullptr)) stop_terminal_session(*session);
}

runtime::Task<CommandAnswer> terminal_spawn(std::shared_ptr<Slot> slot, SpawnContext context) {
    {
        auto guard = co_await slot->lock();
        if (auto old = std::exchange(*guard, nullptr)) co_await stop_on_pool(std::move(old));
    }

    platform::pty::Command command;
    command.program = context.shell.empty() ? platform::pty::default_shell() : context.shell;
    command.environment = std::move(context.environment);
    terminal_env(command, context.managed_root, context.is_folder ? context.is_folder : IsFolder(is_folder_on_disk));

    auto start_job = [ptys = context.ptys, command = std::move(command)] { return ptys->spawn(command, kInitialSize); };
    auto started = co_await runtime::spawn_blocking(std::move(start_job));
    if (!started) co_return CommandAnswer::error(started.error().display());
    if (!started.value()) co_return CommandAnswer::error(started.value().error().detail());

    auto session = std::make_shared<TerminalSession>();
    session->pty = std::move(started.value()).value();
    session->reader_task = runtime::spawn(read_output(session->pty, std::move(context.emit)));

    std::shared_ptr<TerminalSession> displaced;
    {
        auto guard = co_await slot->lock();
        displaced = std::exchange(*guard, session);
    }
    // A spawn that overlapped this one stored its shell first: end it too,
    // so it is not left running unseen.
    if (displaced) co_await stop_on_pool(std::move(displaced));
    co_return null_answer();
}

runtime::Task<CommandAnswer> terminal_write(std::shared_ptr<Slot> slot, std::vector<std::uint8_t> data) {
    auto [done, answer] = runtime::oneshot<std::optional<std::string>>();
    {
        // Input takes its place in line under the slot, so writes keep the
        // order of the calls; the writing itself happens outside it.
        auto guard = co_await slot->lock();
        std::shared_ptr<TerminalSession> session = *guard;
        if (!session) co_return null_answer();
        auto piece = std::make_shared<PendingInput>();
        piece->interrupts = data.size() == 1 && session->pty->interrupts(data[0]);
        piece->bytes = std::move(data);
        piece->done = [done = std::make_shared<decltype(done)>(std::move(done))](std::optional<std::string> error) {
            (void)std::move(*done).send(std::move(error));
        };
        if (queue_input(*session, piece)) {
            auto job = [session] { write_input(session); };
            runtime::spawn(runtime::spawn_blocking(std::move(job)));
        }
    }
    auto error = co_await answer.recv();
    if (error && *error) co_return CommandAnswer::error(std::move(**error));
    co_return null_answer();
}

runtime::Task<CommandAnswer> terminal_resize(std::shared_ptr<Slot> slot, std::uint16_t cols, std::uint16_t rows) {
    // A view with no cell to draw in would give the shell a screen it cannot
    // print to.
    if (cols == 0 || rows == 0) {
        co_return CommandAnswer::error("invalid terminal size: " + std::to_string(cols) + " columns, " +
                                       std::to_string(rows) + " rows");
    }
    auto guard = co_await slot->lock();
    if (!*guard) co_return null_answer();
    if (auto resized = (*guard)->pty->resize({rows, cols}); !resized) {
        co_return CommandAnswer::error(resized.error().detail());
    }
    co_return null_answer();
}

runtime::Task<CommandAnswer> terminal_kill(std::shared_ptr<Slot> slot) {
    auto guard = co_await slot->lock();
    if (auto session = std::exchange(*guard, nullptr)) co_await stop_on_pool(std::move(session));
    co_return null_answer();
}

}  // namespace talvo::terminal
