#pragma once
// The embedded terminal's one running shell, as the application state keeps
// it (the slot `terminal`, behind its asynchronous lock). Only the four
// terminal commands and the exit hook touch it.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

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

}  // namespace talvo::terminal

namespace talvo {

class TerminalSession {
public:
    // The controlling side: output, input, size, the shell's end.
    std::shared_ptr<platform::pty::Pty> pty;
    // Held while input is written.
    terminal::MarkedLock writer;
    // Held while the shell is killed.
    terminal::MarkedLock child;
    // The task whose blocking job forwards the output.
    runtime::JoinHandle<void> reader_task;
};

}  // namespace talvo
