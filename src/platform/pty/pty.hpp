#pragma once
// A program on a pseudo-terminal: it starts on the terminal's own side as
// the leader of a new session, and we hold the controlling side, through
// which its output is read, its keyboard input written and its size set.
// Code outside src/platform sees only this header; the Linux layer (forkpty's
// steps) and the scriptable fake for tests lie beside it. Errors are the
// system's texts, "{message} (os error {n})".

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "platform/process/process.hpp"

namespace talvo::platform::pty {

struct Size {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

struct Command {
    std::string program;  // an absolute path: never looked up along PATH
    std::vector<std::string> args;
    process::Environment environment;
};

// The terminal type the embedded emulator understands; every program
// started here gets it as TERM.
inline constexpr const char* kTerminalType = "xterm-256color";

class Pty {
public:
    virtual ~Pty() = default;

    // Blocks until output arrives and copies at most buffer.size() bytes.
    // 0 at the end of the output (every program on the terminal's side has
    // closed it) and once close() was called.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Writes every byte, repeating partial writes; while the terminal's
    // input is full it waits, until there is room, close() or
    // cancel_write() (both end it with an error).
    virtual Result<void> write_all(std::span<const std::uint8_t> data) = 0;
    // Ends the wait of a write_all() now, or of the next one to wait.
    virtual void cancel_write() = 0;
    // Drops the input the program has not read yet, as the terminal does on
    // its interrupt key, and forgets a cancel_write() no write took.
    virtual void discard_input() = 0;
    // Whether the terminal turns `byte` into a signal for its foreground
    // programs and then drops the unread input: its interrupt, quit or
    // suspend key while signals are on and flushing is not turned off.
    virtual bool interrupts(std::uint8_t byte) const = 0;
    // The size the program sees; it is told of the change.
    virtual Result<void> resize(Size size) = 0;
    // Wakes a blocked read(), which then answers 0, as every later one does.
    virtual void close() = 0;
    // Kills the program's process group (and the terminal's foreground
    // group) and reaps the program. Later calls do nothing.
    virtual void kill() = 0;
    // The program's process id.
    virtual int process_id() const = 0;
};

class PtySystem {
public:
    virtual ~PtySystem() = default;
    // Opens a terminal of `size` and starts `command` on it, in the folder
    // that HOME of its environment names when that folder exists, with TERM
    // set to kTerminalType.
    virtual Result<std::shared_ptr<Pty>> spawn(const Command& command, Size size) = 0;
};

std::shared_ptr<PtySystem> make_linux_pty_system();

// "/bin/bash" when that file can be run, else "/bin/sh". `can_run` answers
// for a path; the default asks the file system.
std::string choose_shell(const std::function<bool(const std::string&)>& can_run);
std::string default_shell();

}  // namespace talvo::platform::pty
