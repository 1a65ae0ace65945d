#include "injection/inject.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "base/logging.hpp"
#include "injection/focus_checks.hpp"
#include "injection/injectors.hpp"
#include "platform/input/input.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::injection {
namespace {

constexpr std::string_view kLog = "talvo_lib::injection";

std::string optional_count(const std::optional<std::size_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; }

// Before the focus is read, in the turn: the fetch an earlier paste still
// waits for, and the keys the user holds. Both wait with thread sleeps, so
// they run on the blocking pool; the turn goes there and comes back, so it
// is held for as long as the job runs, whatever becomes of the caller.
struct Waited {
    ClipboardLoan::Turn turn;
    Result<void> keys_up;
};

Waited wait_in_turn(platform::shell::Shell& shell, platform::input::InputSystem& input, ClipboardLoan& loan,
                    ClipboardLoan::Turn turn, const KeysUp& keys) {
    Waited out;
    out.turn = std::move(turn);
    wait_for_earlier_fetch(loan, shell);
    out.keys_up = wait_for_keys_up(input, keys);
    return out;
}

// The clipboard path up to its keys or, once it failed, typing; on the
// blocking pool, in the turn, which ends when they are done. Anything that
// kept the keys back after the focus was read (a key that went down, a main
// loop slow to begin the paste) sends nothing more and hands the turn back:
// the focus may have moved, so it is read again first.
struct Outcomes {
    Result<void> clipboard;
    Result<void> keyboard;
    std::optional<SentPaste> sent;  // the paste's keys went out
    std::optional<ClipboardLoan::Turn> read_focus_again;
};

Outcomes run_injectors(const std::string& text, platform::shell::Shell& shell,
                       const std::shared_ptr<platform::input::InputSystem>& input, PasteChord chord,
                       const std::shared_ptr<ClipboardLoan>& loan, ClipboardLoan::Turn turn, const KeysUp& keys,
                       const std::optional<AppError>& clipboard_failed, PasteAttempts& attempts) {
    ClipboardLoan::Turn held = std::move(turn);
    Outcomes out;
    if (clipboard_failed) {
        out.clipboard = *clipboard_failed;
        if (keys_held(*input, keys)) out.read_focus_again = std::move(held);
        else out.keyboard = inject_via_keyboard(text, *input, into_terminal(chord), keys);
        return out;
    }
    auto sent = send_clipboard_paste(text, shell, input, chord, loan, keys, attempts);
    if (sent && *sent) {
        out.sent = std::move(**sent);
        return out;
    }
    if (!sent) {
        out.clipboard = sent.take_error();
        log::warn(kLog, "Clipboard injection failed, falling back to keyboard");
    }
    out.read_focus_again = std::move(held);
    return out;
}

runtime::Task<void> reset_after_injection(session::SessionManager session) {
    auto reset = session::reset_session(std::move(session));
    const Result<void> was_reset = co_await std::move(reset);
    if (!was_reset) log::warn(kLog, "Failed to reset session state after injection: {}", was_reset.error().display());
}

// The generation of the newest session start.
std::uint64_t newest_start(const AppState& state) {
    return state.pipeline_ready ? state.pipeline_ready->borrow().started : 0;
}

// The outcome comes after Idle, so a newer dictation may have started by
// then: the event says so (the card then offers nothing over it). Sent in a
// hold of the state lock, in which a start also announces Recording, so the
// event is never marked late after its Recording, nor unmarked before it.
runtime::Task<void> announce_result(session::SessionManager session, std::string payload_text,
                                    InjectionResult result, std::uint64_t started_before) {
    auto guard = co_await session.state->session_state->lock();
    const bool superseded = newest_start(*session.state) != started_before;
    (void)session.host->emit("injection:result", event_payload(result, payload_text, superseded));
}

}  // namespace

runtime::Task<InjectionResult> inject_text(session::SessionManager session, platform::shell::Shell& shell,
                                           InjectionServices services, std::string text) {
    log::info(kLog, "inject_text invoked, text_len={}", text.size());
    const std::uint64_t started_before = newest_start(*session.state);

    auto input = services.input;
    platform::shell::Shell* shell_ptr = &shell;
    auto loan = services.clipboard_loan ? services.clipboard_loan : std::make_shared<ClipboardLoan>();
    // Counted from now, not from the turn: while a key stays down, every
    // insertion in line ends by the limit after it was asked.
    const KeysUp keys = keys_up_within_limit(shell);
    auto taking = loan->take_turn();
    ClipboardLoan::Turn turn = co_await std::move(taking);

    InjectionResult result;
    std::optional<std::size_t> before;
    bool was_reset = false;
    // Carried from one reading of the focus to the next.
    std::optional<AppError> clipboard_failed;  // the text is typed instead
    auto attempts = std::make_shared<PasteAttempts>();
    for (;;) {
        auto wait = [shell_ptr, input, loan, keys, turn = std::move(turn)]() mutable {
            return wait_in_turn(*shell_ptr, *input, *loan, std::move(turn), keys);
        };
        auto waiting = runtime::spawn_blocking(std::move(wait));
        auto waited = co_await std::move(waiting);
        if (!waited) {
            result = {false, InjectionMethod::Clipboard, "insertion failed: " + waited.error().display()};
            break;
        }
        turn = std::move(waited.value().turn);
        if (!waited.value().keys_up) {
            // Keys sent now would go to talvo's own grab or make another
            // chord: nothing is sent, and the card shows the text.
            result = {false, InjectionMethod::Clipboard, waited.value().keys_up.error().display()};
            break;
        }

        // Read after the waits, in the turn: the keys go to where the focus
        // is now, on its window's chord, and the check after measures the
        // same field. One probe gives the check, the chord and the length.
        auto pre_check = focus_pre_check(services.focus);
        const FocusTarget target = co_await std::move(pre_check);
        const bool focused = target.text_input;
        log::debug(kLog, "pre-check: is_text_input_focused={}", focused);
        log::debug(kLog, "pre-check: paste chord {}", chord_name(target.chord));

        if (!focused) {
            // Nothing is written or typed: the keys would land in a control that
            // takes no text (a button would be pressed by the Return of a line).
            result = {false, InjectionMethod::Clipboard, std::string(kNoTextInputFocused)};
            break;
        }
        before = target.text_len;
        log::debug(kLog, "pre-inject text_len_before={}", optional_count(before));

        const PasteChord chord = target.chord;
        auto job = [text, shell_ptr, input, chord, loan, keys, clipboard_failed, attempts,
                    turn = std::move(turn)]() mutable {
            return run_injectors(text, *shell_ptr, input, chord, loan, std::move(turn), keys, clipboard_failed,
                                 *attempts);
        };
        auto blocking = runtime::spawn_blocking(std::move(job));
        auto joined = co_await std::move(blocking);
        if (!joined) {
            result = {false, InjectionMethod::Clipboard, "insertion failed: " + joined.error().display()};
            break;
        }
        if (joined.value().read_focus_again) {
            // The focus may move while the key is down (Alt+Tab) or the
            // main loop is stuck: once that is over, the focus is read and
            // the chord chosen again.
            turn = std::move(*joined.value().read_focus_again);
            if (!joined.value().clipboard) clipboard_failed = joined.value().clipboard.error();
            continue;
        }
        if (!joined.value().sent) {
            result = combine_injection_results(joined.value().clipboard, joined.value().keyboard);
            break;
        }
        // The keys went out: the dictation is over for the user, whose
        // next hotkey must not wait for a slow application's fetch.
        // Whether the text landed is known once it was fetched.
        auto reset = reset_after_injection(session);
        co_await std::move(reset);
        was_reset = true;
        SentPaste sent = std::move(*joined.value().sent);
        auto settle = [shell_ptr, sent] { return settle_clipboard_paste(*shell_ptr, sent); };
        auto settling = runtime::spawn_blocking(std::move(settle));
        auto settled = co_await std::move(settling);
        if (!settled) {
            result = {false, InjectionMethod::Clipboard, "insertion failed: " + settled.error().display()};
        } else if (!settled.value()) {
            result = {false, InjectionMethod::Clipboard, settled.value().error().display()};
        } else {
            result = {true, InjectionMethod::Clipboard, std::nullopt};
        }
        break;
    }
    turn.end();

    if (result.success && before) {
        co_await runtime::sleep(kPostCheckDelay);
        const auto after = co_await focus_text_len(services.focus);
        log::debug(kLog, "post-inject text_len_after={}", optional_count(after));
        if (after && *after == *before && *before > 0) {
            log::info(kLog, "post-check: text unchanged ({} chars), injection failed silently", *before);
            result = {false, InjectionMethod::Clipboard, std::string(kTextUnchangedAfterPaste)};
        }
    }

    auto announced = announce_result(session, text, result, started_before);
    co_await std::move(announced);

    if (!was_reset) {
        auto reset = reset_after_injection(session);
        co_await std::move(reset);
    }

    if (result.success) {
        const std::uint64_t generation = session.state->session_generation->fetch_add(1) + 1;
        if (services.correction_monitor) {
            auto monitor = services.correction_monitor(MonitorStart{session, services.focus, text, generation});
            runtime::spawn(std::move(monitor));  // detached: nothing waits for it
        }
    }
    co_return result;
}

runtime::Task<CommandAnswer> inject_text_command(session::SessionManager session, platform::shell::Shell& shell,
                                                 InjectionServices services, std::string text) {
    auto task = inject_text(std::move(session), shell, std::move(services), std::move(text));
    const InjectionResult result = co_await std::move(task);
    co_return CommandAnswer::value(to_json(result));
}

}  // namespace talvo::injection
