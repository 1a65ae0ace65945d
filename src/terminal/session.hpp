#pragma once
// The embedded terminal's one running shell, as the application state keeps
// it (the slot `terminal`, behind its asynchronous lock). Only the four
// terminal commands and the exit hook touch it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/pty/pty.hpp"
#include "runtime/task.hpp"

namespace talvo::terminal {

// A plain lock that remembers a holder that failed abnormally (threw): every
// later holder is told so and does nothing.
class MarkedLock {
public:
    // `f`'s value, or none when the lock carries the mark. A throwing `f`
    // marks the lock and its exception goes on.
    template <class F>
    std::optional<std::invoke_result_t<F&>> run(F f) {
        std::lock_guard lock(m_);
        if (marked_) return std::nullopt;
        try {
            return f();
        } catch (...) {
            marked_ = true;
            throw;
        }
    }

private:
    std::mutex m_;
    bool marked_ = false;
};

// One terminal_write's bytes on their way to the shell.
struct PendingInput {
    std::vector<std::uint8_t> bytes;
    // The terminal's interrupt (or quit, suspend) key: it drops the input
    // still waiting before it, as the terminal drops its unread input.
    bool interrupts = false;
    // Dropped before all of it was written; answered as written.
    std::atomic<bool> dropped{false};
    // Gets none when written, else the error text.
    std::function<void(std::optional<std::string>)> done;
};

// Input waiting for the shell, in the order it came. One job on the blocking
// pool writes it piece after piece, so a shell that reads nothing holds up
// its own input and nothing that Ctrl+C, resizing, ending or quitting need.
struct InputLine {
    std::mutex m;
    std::deque<std::shared_ptr<PendingInput>> waiting;
    std::shared_ptr<PendingInput> writing;  // the piece being written
    bool writer_running = false;
    bool ended = false;  // the session was stopped: nothing more is written
};

}  // namespace talvo::terminal

namespace talvo {

class TerminalSession {
public:
    // The controlling side: output, input, size, the shell's end.
    std::shared_ptr<platform::pty::Pty> pty;
    // Held while input is written.
    terminal::MarkedLock writer;
    terminal::InputLine input;
    // Held while the shell is killed.
    terminal::MarkedLock child;
    // The task whose blocking job forwards the output.
    runtime::JoinHandle<void> reader_task;
};

}  // namespace talvo
