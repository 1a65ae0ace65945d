#pragma once
// The clipboard while insertions borrow it: from the write of a pasted text
// until the texts it held before are back, which may be seconds after the
// paste's keys when the application fetches late. One per desktop, shared by
// every insertion, so that a paste made meanwhile takes the earlier one's
// restore over; the clipboard history reads nothing while it is lent.

#include <cstdint>
#include <memory>
#include <optional>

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

    struct State;  // kept by the injectors
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

}  // namespace talvo::injection
