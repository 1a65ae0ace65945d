#pragma once
// The clipboard while insertions borrow it: from the write of a pasted text
// until the texts it held before are back, which may be seconds after the
// paste's keys when the application fetches late. One per desktop, shared by
// every insertion, so that a paste made meanwhile takes the earlier one's
// restore over; the clipboard history reads nothing while it is lent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/semaphore.hpp"

namespace talvo::injection {

class ClipboardLoan {
public:
    ClipboardLoan();
    ~ClipboardLoan();
    ClipboardLoan(const ClipboardLoan&) = delete;
    ClipboardLoan& operator=(const ClipboardLoan&) = delete;

    // None while an insertion has the clipboard; otherwise a mark that
    // changes when the next insertion takes it.
    std::optional<std::uint64_t> quiet_mark() const;

    // One insertion's turn; it ends when the object goes, on whatever
    // thread (an insertion's waits, its focus probe and its keys run on
    // different ones).
    class Turn {
    public:
        Turn() = default;
        void end() { permit_.reset(); }

    private:
        friend class ClipboardLoan;
        explicit Turn(runtime::Semaphore::Permit permit) : permit_(std::move(permit)) {}
        std::optional<runtime::Semaphore::Permit> permit_;
    };

    // One insertion at a time sends its text, from before it reads and
    // writes the clipboard until its keys went out or its text was typed:
    // another's text is never saved as the user's, nor typed into its paste.
    // Waits in line on the runtime, so insertions waiting for their turn
    // hold no thread of the blocking pool, however many there are.
    runtime::Task<Turn> take_turn();
    // The same line, for code that already runs on the blocking pool.
    Turn take_turn_blocking();
    // How many insertions wait in line now.
    std::size_t turn_waiters() const { return turn_.waiting(); }

    struct State;  // kept by the injectors
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
    runtime::Semaphore turn_{1};
};

}  // namespace talvo::injection
