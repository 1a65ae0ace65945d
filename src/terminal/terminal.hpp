#pragma once
// The embedded terminal behind the Feishu window: a shell on a
// pseudo-terminal whose output goes to every window as "terminal:data"
// (arrays of byte values, at most 4096 bytes each, exactly as read; the end
// of the output is not announced), and the four commands that start it,
// type into it, resize it and end it. Their errors are the pseudo-terminal's
// own texts, without a prefix.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/commands.hpp"
#include "platform/pty/pty.hpp"
#include "runtime/sync.hpp"
#include "terminal/session.hpp"

namespace talvo::terminal {

inline constexpr const char* kDataEvent = "terminal:data";
// One read of the shell's output, one event.
inline constexpr std::size_t kChunkBytes = 4096;
// What a new terminal starts at; the front end resizes it once laid out.
inline constexpr platform::pty::Size kInitialSize{24, 80};

using Slot = runtime::AsyncMutex<std::shared_ptr<TerminalSession>>;
// Sends one "terminal:data" payload (JSON text) to every window; a failure
// is the sender's own business.
using EmitData = std::function<void(std::string_view payload_json)>;
using IsFolder = std::function<bool(const std::filesystem::path&)>;

// Widens the command's PATH so the shell finds Feishu's tool however it was
// installed: the managed copy's folder (`managed_root`/bin), the user's
// executable folder ($HOME/.local/bin), npm's user prefix folders that
// `is_folder` finds ($HOME/.npm-global/bin, $npm_config_prefix/bin), then
// the command environment's own PATH when it has a non-empty one (never an
// empty entry, which would mean the working folder). Variables that are not
// UTF-8 count as unset. Logs the added folders at INFO.
void terminal_env(platform::pty::Command& command, const std::optional<std::filesystem::path>& managed_root,
                  const IsFolder& is_folder);

// The event's payload: "[97,98]".
std::string data_payload(std::span<const std::uint8_t> bytes);

struct SpawnContext {
    std::shared_ptr<platform::pty::PtySystem> ptys;
    // What the shell's environment starts from.
    platform::process::Environment environment;
    std::optional<std::filesystem::path> managed_root;
    IsFolder is_folder;  // none: the file system answers
    EmitData emit;
    std::string shell;   // empty: platform::pty::default_shell()
};

// Ends the running session (under the slot's lock), starts a new shell
// outside it and stores it; a session another spawn stored meanwhile is
// ended too. Answers null.
runtime::Task<CommandAnswer> terminal_spawn(std::shared_ptr<Slot> slot, SpawnContext context);
// Writes every byte to the shell's input, after the input of earlier calls;
// without a session nothing happens. Answers once written: a shell that reads
// nothing keeps the answer waiting, but nothing else. The terminal's
// interrupt key alone drops the input still waiting before it (that input's
// calls answer null) and reaches the shell at once.
runtime::Task<CommandAnswer> terminal_write(std::shared_ptr<Slot> slot, std::vector<std::uint8_t> data);
// Gives the terminal `rows` rows and `cols` columns; a size with no row or
// no column is refused, with or without a session.
runtime::Task<CommandAnswer> terminal_resize(std::shared_ptr<Slot> slot, std::uint16_t cols, std::uint16_t rows);
// Ends the session, if any; never fails.
runtime::Task<CommandAnswer> terminal_kill(std::shared_ptr<Slot> slot);

// Drops the waiting input, wakes the reader and a waiting write, kills the
// shell (unless the child lock carries the mark) and reaps it. Blocks for the
// reaping.
void stop_terminal_session(TerminalSession& session);

// For the application's end, off the runtime: ends the session, waiting for
// a command that holds the slot (briefly) to let go. Blocks for the reaping.
void stop_terminal_at_exit(Slot& slot);

}  // namespace talvo::terminal
