#pragma once
// The clipboard while insertions borrow it: from the write of a pasted text
// until the texts it held before are back, which may be seconds after the
// paste's keys when the application fetches late. One per desktop, shared by
// every insertion, so that a paste made meanwhile takes the earlier one's
// restore over; the clipboard history reads nothing while it is lent.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
    // different ones). The loan must outlive it.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : loan_(std::exchange(other.loan_, nullptr)) {}
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { end(); }
        void end();

    private:
        friend class ClipboardLoan;
        explicit Turn(ClipboardLoan* loan) : loan_(loan) {}
        ClipboardLoan* loan_ = nullptr;
    };

    // One insertion at a time sends its text, from before it reads and
    // writes the clipboard until its keys went out or its text was typed:
    // another's text is never saved as the user's, nor typed into its paste.
    Turn take_turn();

    struct State;  // kept by the injectors
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
    std::mutex turn_m_;
    std::condition_variable turn_free_;
    bool turn_taken_ = false;
};

}  // namespace talvo::injection
