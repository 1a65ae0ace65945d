#include "injection/injectors.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "platform/input/input.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/task.hpp"

namespace talvo::injection {
namespace {

constexpr std::string_view kLog = "talvo_lib::injection";

using platform::input::InputContext;
using platform::input::InputSystem;
using platform::input::Key;

using platform::shell::ClipboardText;

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(runtime::scaled_here(d)); }

std::optional<ClipboardText> saved_text(Result<ClipboardText> read) {
    if (!read) return std::nullopt;
    return std::move(*read);
}

AppError context_failure(const AppError& e) {
    return AppError::injection(fmt::format("Failed to create input context: {}", e.detail()));
}

// What the chord's keys did: `sent` once its key went out (the application
// got the paste, whatever failed after it).
struct KeysOutcome {
    Result<void> outcome;
    bool sent = false;
};

// The one-slot channel between the injector and the paste step on the main
// thread. The injector may give up; a step that starts after that does
// nothing.
struct PasteSlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<KeysOutcome> outcome;
    bool closed = false;     // the step ended (or was dropped) without an outcome
    bool abandoned = false;  // the injector stopped waiting
    bool began = false;      // the step set out to send its keys
};

// The sending end, owned by the queued step: dropping the step unrun closes
// the channel.
class PasteSender {
public:
    explicit PasteSender(std::shared_ptr<PasteSlot> slot) : slot_(std::move(slot)) {}
    PasteSender(const PasteSender&) = delete;
    PasteSender& operator=(const PasteSender&) = delete;
    ~PasteSender() {
        if (sent_) return;
        {
            std::lock_guard lock(slot_->m);
            slot_->closed = true;
        }
        slot_->cv.notify_all();
    }

    // Claims the paste for this step: false when the injector has given up
    // (the step must send nothing); once true, the injector no longer gives
    // up, so the text is never both pasted and typed.
    bool begin() {
        std::lock_guard lock(slot_->m);
        if (slot_->abandoned) return false;
        slot_->began = true;
        return true;
    }

    void send(KeysOutcome outcome) {
        sent_ = true;
        {
            std::lock_guard lock(slot_->m);
            slot_->outcome.emplace(std::move(outcome));
        }
        slot_->cv.notify_all();
    }

private:
    std::shared_ptr<PasteSlot> slot_;
    bool sent_ = false;
};

// The chord's held keys down in order, its key, the held keys up. A key
// that went down always comes up again, whatever came after, so no key stays
// held for the user; the first failure is the outcome.
KeysOutcome send_paste_keys(InputContext& ctx, PasteChord chord) {
    const ChordKeys keys = chord_keys(chord);
    KeysOutcome out;
    std::size_t down = 0;
    for (; down < keys.held.size(); ++down) {
        if (auto r = ctx.press(keys.held[down]); !r) {
            out.outcome = AppError::injection(r.error().detail());
            break;
        }
    }
    if (out.outcome) {
        if (auto r = ctx.click(keys.key); !r) out.outcome = AppError::injection(r.error().detail());
        else out.sent = true;
    }
    while (down > 0) {
        auto up = ctx.release(keys.held[--down]);
        if (!up && out.outcome) out.outcome = AppError::injection(up.error().detail());
    }
    return out;
}

// Runs on the main thread.
void paste_keystroke(InputSystem& input, PasteSender& sender, PasteChord chord) {
    if (!sender.begin()) return;
    auto ctx = input.create_context();
    if (!ctx) {
        sender.send({context_failure(ctx.error()), false});
        return;
    }
    KeysOutcome outcome = send_paste_keys(**ctx, chord);
    ctx.value().reset();  // the context goes before the outcome is reported
    sender.send(std::move(outcome));
}

Result<void> type_text(InputContext& keys, std::string_view text) {
    if (auto r = keys.type_text(text); !r) {
        return AppError::injection(fmt::format("Failed to inject text: {}", r.error().detail()));
    }
    return {};
}

// The paste step's outcome, or why there is none.
struct Awaited {
    KeysOutcome keys;
    bool reported = false;  // the step ran and sent its outcome
    bool began = true;      // the step set out to send its keys: without it nothing was pasted
};

// Waits for the paste step. One that has not begun within
// kMainThreadPasteLimit is given up (should it start later, it sends
// nothing); one that began is waited for to its end.
Awaited await_paste(PasteSlot& slot) {
    std::unique_lock lock(slot.m);
    const auto ended = [&] { return slot.outcome.has_value() || slot.closed; };
    if (!slot.cv.wait_for(lock, runtime::scaled_here(kMainThreadPasteLimit), ended)) {
        if (!slot.began) {
            slot.abandoned = true;
            return {{AppError::injection(fmt::format("Main thread did not perform the paste within {}ms",
                                                     kMainThreadPasteLimit.count())),
                     false},
                    false,
                    false};
        }
        slot.cv.wait(lock, ended);
    }
    if (slot.outcome) return {std::move(*slot.outcome), true, true};
    return {{AppError::injection("Main thread channel error: receiving on a closed channel"), false}, false, slot.began};
}

// How many fetches came since `before`; where the shell cannot tell, as
// many as were owed.
std::uint64_t fetches_since(platform::shell::Shell& shell, const std::optional<std::uint64_t>& before,
                            std::uint64_t owed) {
    if (!before) return owed;
    const auto now = shell.clipboard_fetches();
    if (!now) return owed;
    return *now > *before ? *now - *before : 0;
}

constexpr auto kPoll = 10ms;

AppError not_fetched() {
    return AppError::injection(
        fmt::format("No application fetched the pasted text within {}ms", (kRestoreDelay + kFetchLimit).count()));
}

}  // namespace

// What the selections held before a paste.
struct SavedTexts {
    std::optional<ClipboardText> clipboard;
    std::optional<ClipboardText> primary;
    bool primary_lent = false;  // the paste wrote PRIMARY too
};

struct PendingRestore {
    SavedTexts saved;
    std::optional<std::uint64_t> fetched_before;
    // Fetches to see before the texts go back: one for this paste, and one
    // for each paste it took over whose text was not fetched yet (every
    // serving counts, whoever asked).
    std::uint64_t owed = 1;
    // When the keys went out: the texts go back kRestoreDelay after, and the
    // wait for a fetch ends kFetchLimit later.
    std::chrono::steady_clock::time_point sent_at;
    bool taken_over = false;
    bool fetched_when_taken = false;
};

namespace {

// Fetches the restore still waits for.
std::uint64_t still_owed(platform::shell::Shell& shell, const PendingRestore& restore) {
    const std::uint64_t seen = fetches_since(shell, restore.fetched_before, restore.owed);
    return seen >= restore.owed ? 0 : restore.owed - seen;
}

}  // namespace

struct ClipboardLoan::State {
    // Held while texts are put back, so that no paste takes a restore over
    // halfway.
    std::mutex m;
    std::uint64_t loans = 0;  // begun so far
    int holders = 0;          // insertions between their write and their restore
    std::shared_ptr<PendingRestore> pending;
};

ClipboardLoan::ClipboardLoan() : state_(std::make_unique<State>()) {}
ClipboardLoan::~ClipboardLoan() = default;

runtime::Task<ClipboardLoan::Turn> ClipboardLoan::take_turn() {
    if (auto free = turn_.try_acquire()) co_return Turn(std::move(*free));
    log::info(kLog, "Waiting for another insertion to send its text");
    auto permit = co_await turn_.acquire();
    co_return Turn(std::move(permit));
}

ClipboardLoan::Turn ClipboardLoan::take_turn_blocking() {
    if (auto free = turn_.try_acquire()) return Turn(std::move(*free));
    log::info(kLog, "Waiting for another insertion to send its text");
    return Turn(turn_.blocking_acquire());
}

std::optional<std::uint64_t> ClipboardLoan::quiet_mark() const {
    std::lock_guard lock(state_->m);
    if (state_->holders > 0) return std::nullopt;
    return state_->loans;
}

namespace {

void put_back(platform::shell::Shell& shell, const SavedTexts& saved) {
    if (saved.clipboard) (void)shell.write_clipboard(*saved.clipboard);
    if (saved.primary) (void)shell.write_primary_selection(*saved.primary);
}

// A restore an earlier paste left pending, taken over: its texts, which
// this paste now owes the user, and the fetches it still waits for.
struct TakenOver {
    SavedTexts saved;
    std::shared_ptr<PendingRestore> earlier;
};

// Takes the clipboard for a paste, and the restore an earlier paste left
// pending.
std::optional<TakenOver> begin_loan(ClipboardLoan::State& st, platform::shell::Shell& shell) {
    std::lock_guard lock(st.m);
    ++st.loans;
    ++st.holders;
    if (!st.pending) return std::nullopt;
    const std::shared_ptr<PendingRestore> earlier = std::exchange(st.pending, nullptr);
    earlier->taken_over = true;
    earlier->fetched_when_taken = still_owed(shell, *earlier) == 0;
    return TakenOver{earlier->saved, earlier};
}

void wait_for_fetch(ClipboardLoan::State& st, platform::shell::Shell& shell) {
    const auto full = runtime::scaled_here(kRestoreDelay + kFetchLimit);
    const auto own_limit = std::chrono::steady_clock::now() + full;
    bool told = false;
    for (;;) {
        auto until = own_limit;
        {
            std::lock_guard lock(st.m);
            if (!st.pending || still_owed(shell, *st.pending) == 0) return;
            // The earlier paste gives up at its own limit and puts the texts
            // back; only a restore nobody settles (its insertion is gone) is
            // still pending a moment after that.
            until = std::max(until, st.pending->sent_at + full + runtime::scaled_here(kRestoreDelay));
        }
        if (!told) {
            log::info(kLog, "Waiting for an earlier paste's text to be fetched (at most {}ms)",
                      (kRestoreDelay + kFetchLimit).count());
            told = true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            log::warn(kLog, "An earlier paste's text was not fetched within {}ms; pasting over it",
                      (kRestoreDelay + kFetchLimit).count());
            return;
        }
        pause(kPoll);
    }
}

void end_loan(ClipboardLoan::State& st) {
    std::lock_guard lock(st.m);
    --st.holders;
}

}  // namespace

void wait_for_earlier_fetch(ClipboardLoan& loan, platform::shell::Shell& shell) { wait_for_fetch(loan.state(), shell); }

KeysUp keys_up_within_limit(const platform::shell::Shell& shell) {
    KeysUp keys;
    for (const auto& shortcut : shell.registered_shortcuts()) keys.shortcut_keys.push_back(shortcut.code);
    keys.deadline = std::chrono::steady_clock::now() + runtime::scaled_here(kHeldKeysLimit);
    return keys;
}

namespace {

struct Held {
    bool modifier = false;
    bool shortcut_key = false;
    bool any() const { return modifier || shortcut_key; }
};

Held held_now(InputSystem& input, const KeysUp& keys) {
    Held held;
    held.modifier = input.modifiers_held().value_or(false);
    held.shortcut_key = !keys.shortcut_keys.empty() && input.keys_down(keys.shortcut_keys).value_or(false);
    return held;
}

}  // namespace

bool keys_held(InputSystem& input, const KeysUp& keys) { return held_now(input, keys).any(); }

Result<void> wait_for_keys_up(InputSystem& input, const KeysUp& keys) {
    bool told = false;
    for (;;) {
        const Held held = held_now(input, keys);
        if (!held.any()) return {};
        if (!told) {
            if (held.shortcut_key) {
                log::info(kLog, "Waiting for the hotkey's keys to come up (at most {}ms)", kHeldKeysLimit.count());
            } else {
                log::info(kLog, "Waiting for the held modifier keys to come up (at most {}ms)", kHeldKeysLimit.count());
            }
            told = true;
        }
        if (std::chrono::steady_clock::now() >= keys.deadline) {
            log::warn(kLog, "A key was still held after {}ms; no keys are sent", kHeldKeysLimit.count());
            return AppError::injection(
                fmt::format("Keys were still held after {}ms; nothing was sent", kHeldKeysLimit.count()));
        }
        pause(kPoll);
    }
}

std::optional<std::string> read_clipboard_text(platform::shell::Shell& shell) {
    auto text = shell.read_clipboard_text();
    if (!text) return std::nullopt;
    return std::move(text).value();
}

Result<std::optional<SentPaste>> send_clipboard_paste(std::string_view text, platform::shell::Shell& shell,
                                                      std::shared_ptr<InputSystem> input, PasteChord chord,
                                                      std::shared_ptr<ClipboardLoan> loan, const KeysUp& keys,
                                                      PasteAttempts& attempts) {
    // A terminal whose program has not asked for bracketed paste runs each
    // pasted line break as Enter.
    const std::string flattened = into_terminal(chord) ? terminal_typing(text) : std::string();
    if (into_terminal(chord)) {
        if (flattened.empty()) return AppError::injection("Nothing to paste into a terminal: the text is only line breaks");
        text = flattened;
    }
    if (!loan) loan = std::make_shared<ClipboardLoan>();
    ClipboardLoan::State& st = loan->state();
    const bool primary = pastes_primary(chord);
    // Read with their secret marks, so that a password put back stays hidden
    // from clipboard managers. What an earlier paste still owes the user is
    // what goes back; the clipboard holds that paste's text now.
    const std::optional<TakenOver> taken = begin_loan(st, shell);
    if (taken) attempts.taken_over.push_back(taken->earlier);
    SavedTexts saved = taken ? taken->saved : SavedTexts{saved_text(shell.read_clipboard()), std::nullopt, false};
    if (primary && !saved.primary_lent) {
        saved.primary = saved_text(shell.read_primary_selection());
        saved.primary_lent = true;
    }
    // A paste that fails before its keys went out owes the user an earlier
    // paste's texts at once; its own are put back where nothing was pasted.
    auto put_back_and_end = [&](bool put_own_back) {
        if (taken || put_own_back) put_back(shell, saved);
        end_loan(st);
    };
    auto give_up = [&](AppError error, bool put_own_back) -> Result<std::optional<SentPaste>> {
        put_back_and_end(put_own_back);
        return error;
    };

    if (auto written = shell.write_clipboard_text(text); !written) {
        return give_up(AppError::injection(fmt::format("Failed to write to clipboard: {}", written.error().detail())),
                       false);
    }
    if (primary) {
        if (auto written = shell.write_primary_selection({std::string(text), false}); !written) {
            // Nothing was pasted: the clipboard's text goes back at once.
            if (saved.clipboard) (void)shell.write_clipboard(*saved.clipboard);
            return give_up(AppError::injection(fmt::format("Failed to write to the primary selection: {}",
                                                           written.error().detail())),
                           false);
        }
    }

    auto shows_text = [&] {
        const auto shown = read_clipboard_text(shell);
        if (!shown || *shown != text) return false;
        if (!primary) return true;
        const auto shown_primary = shell.read_primary_selection();
        return shown_primary && shown_primary->text == text;
    };
    bool confirmed = false;
    for (int attempt = 0; attempt < kConfirmAttempts && !confirmed; ++attempt) {
        confirmed = shows_text();
        if (!confirmed) pause(kConfirmRetryPause);
    }
    // Read back from our own offer, the text is served by us as it stands:
    // only another owner (a clipboard manager that took it) may need to settle.
    if (confirmed && shell.offers_held(primary) != true) {
        log::debug(kLog, "The clipboard's text is served by another owner: letting it settle for {}ms",
                   kConfirmedPause.count());
        pause(kConfirmedPause);
    }
    if (!confirmed) {
        log::warn(kLog, "clipboard did not confirm write within {}ms; pasting anyway",
                  kConfirmAttempts * kConfirmRetryPause.count());
    }

    // Up before the focus was read, a key may have gone down again since
    // (Alt+Tab, say): once it is up the focus may be elsewhere, so nothing
    // is sent now and the caller reads the focus again. A restore taken over
    // stays in `attempts`: the next attempt owes its fetches.
    if (keys_held(*input, keys)) {
        log::info(kLog, "A key went down before the paste's keys; nothing is sent until the focus is read again");
        put_back_and_end(true);
        return std::optional<SentPaste>();
    }
    // Counted together, so that a late fetch of a text taken over counts
    // for that text, not for this one.
    std::uint64_t owed = 1;
    for (const auto& earlier : attempts.taken_over) owed += still_owed(shell, *earlier);
    const std::optional<std::uint64_t> fetched_before = shell.clipboard_fetches();
    auto slot = std::make_shared<PasteSlot>();
    auto sender = std::make_shared<PasteSender>(slot);
    std::function<void()> step = [sender, input, chord] { paste_keystroke(*input, *sender, chord); };
    sender.reset();  // the queued step alone holds the sending end
    // A step that never ran pasted nothing: the user's own text goes back.
    if (auto queued = shell.run_on_main_thread(std::move(step)); !queued) {
        return give_up(
            AppError::injection(fmt::format("Failed to dispatch to main thread: {}", queued.error().detail())),
            true);
    }

    Awaited awaited = await_paste(*slot);
    // A step that began but sent no outcome: nobody knows what reached the
    // application, and the text stays on the clipboard for the user.
    if (!awaited.reported) return give_up(awaited.keys.outcome.take_error(), !awaited.began);
    if (!awaited.keys.sent) return give_up(awaited.keys.outcome.take_error(), true);
    if (!awaited.keys.outcome) {
        log::warn(kLog, "the paste went out, but a key of its chord failed to come up: {}",
                  awaited.keys.outcome.error().detail());
    }

    auto restore = std::make_shared<PendingRestore>();
    restore->saved = std::move(saved);
    restore->fetched_before = fetched_before;
    restore->owed = owed;
    attempts.taken_over.clear();
    restore->sent_at = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(st.m);
        st.pending = restore;
    }
    return std::optional<SentPaste>(SentPaste{std::move(loan), std::move(restore)});
}

Result<void> settle_clipboard_paste(platform::shell::Shell& shell, const SentPaste& sent) {
    ClipboardLoan::State& st = sent.loan->state();
    PendingRestore& restore = *sent.restore;
    const auto restore_from = restore.sent_at + runtime::scaled_here(kRestoreDelay);
    const auto give_up_at = restore_from + runtime::scaled_here(kFetchLimit);
    std::this_thread::sleep_until(restore_from);
    bool fetched = false;
    for (;;) {
        {
            std::lock_guard lock(st.m);
            if (restore.taken_over) {
                --st.holders;
                fetched = restore.fetched_when_taken;
                break;
            }
            fetched = still_owed(shell, restore) == 0;
            if (fetched || std::chrono::steady_clock::now() >= give_up_at) {
                st.pending.reset();
                --st.holders;
                put_back(shell, restore.saved);
                break;
            }
        }
        pause(kPoll);
    }
    if (fetched) return {};
    log::warn(kLog, "the pasted text was not fetched within {}ms; putting the old text back", kFetchLimit.count());
    return not_fetched();
}

Result<void> inject_via_clipboard(std::string_view text, platform::shell::Shell& shell,
                                  std::shared_ptr<InputSystem> input, PasteChord chord,
                                  std::shared_ptr<ClipboardLoan> loan) {
    if (into_terminal(chord) && terminal_typing(text).empty()) return {};  // nothing but line breaks
    if (!loan) loan = std::make_shared<ClipboardLoan>();
    Result<SentPaste> sent = [&]() -> Result<SentPaste> {
        const KeysUp keys = keys_up_within_limit(shell);
        const auto turn = loan->take_turn_blocking();
        wait_for_earlier_fetch(*loan, shell);
        PasteAttempts attempts;
        for (;;) {
            if (auto up = wait_for_keys_up(*input, keys); !up) return up.take_error();
            auto attempt = send_clipboard_paste(text, shell, input, chord, loan, keys, attempts);
            if (!attempt) return attempt.take_error();
            if (*attempt) return std::move(**attempt);
        }
    }();
    if (!sent) return sent.take_error();
    return settle_clipboard_paste(shell, *sent);
}

Result<platform::shell::ClipboardText> read_clipboard_unless_lent(platform::shell::Shell& shell,
                                                                  const ClipboardLoan& loan) {
    const auto mark = loan.quiet_mark();
    if (!mark) return IoError::other("the clipboard holds a text being pasted");
    auto read = shell.read_clipboard();
    if (loan.quiet_mark() != mark) return IoError::other("the clipboard holds a text being pasted");
    return read;
}

std::string terminal_typing(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

Result<void> inject_via_keyboard(std::string_view text, InputSystem& input, bool into_terminal,
                                 std::optional<KeysUp> held) {
    if (!held) held = KeysUp{{}, std::chrono::steady_clock::now() + runtime::scaled_here(kHeldKeysLimit)};
    if (auto up = wait_for_keys_up(input, *held); !up) return up;
    auto ctx = input.create_context();
    if (!ctx) return context_failure(ctx.error());
    InputContext& keys = **ctx;
    if (into_terminal) {
        const std::string typed = terminal_typing(text);
        return typed.empty() ? Result<void>() : type_text(keys, typed);
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty()) {
            if (auto r = type_text(keys, line); !r) return r;
        }
        if (end == std::string_view::npos) break;
        if (auto r = keys.click(Key::Return); !r) {
            return AppError::injection(fmt::format("Failed to inject newline: {}", r.error().detail()));
        }
        start = end + 1;
    }
    return {};
}

}  // namespace talvo::injection
