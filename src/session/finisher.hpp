#pragma once
// The finishing of a stopped session's text: clean-up and translation for
// dictation, the assistant's answer for chat. Each step falls back to its
// input and never fails the stop; a clean-up or translation that did not
// happen says why, for the user. The application's finisher asks the
// language model (language_model.hpp); the pass-through stands in where none
// is set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/history.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::session {

struct ChatReply {
    std::string reply;
    std::vector<ChatTurn> history;  // the conversation after the turn
    // The reply went into the conversation as the assistant's turn.
    bool reply_kept = false;
    // Why the message was never sent (no service to ask): the lookup's own
    // error text. The reply is then the message itself.
    std::optional<std::string> refusal;
};

// The text of one finishing step. `failure`: the step was asked for and did
// not happen (no service to ask, the service's error, no answer in time),
// told in the user's words; `text` is then the step's input.
struct StepResult {
    std::string text;
    std::optional<std::string> failure;
    // The step ran and `text` is its answer.
    bool done = false;
};

// What a clean-up that did not happen tells, before its reason: the text
// pasted is the transcript, or the transcript's translation when that step
// went on to succeed.
inline constexpr std::string_view kPolishNotDone = "AI 润色未完成，已粘贴识别原文";
inline constexpr std::string_view kPolishNotDoneTranslated = "AI 润色未完成，已粘贴识别原文的译文";

class TextFinisher {
public:
    virtual ~TextFinisher() = default;
    // The cleaned-up transcript; the transcript itself when clean-up is off,
    // impossible or failing.
    virtual runtime::Task<StepResult> polish(SessionManager session, std::string transcript) = 0;
    // `text` translated when `translation_mode` or the settings ask for it;
    // otherwise, and on any failure, `text`.
    virtual runtime::Task<StepResult> translate(SessionManager session, std::string text, bool translation_mode) = 0;
    // One chat turn for the transcript; failures are reported inside the reply.
    virtual runtime::Task<ChatReply> chat_turn(SessionManager session, std::string transcript) = 0;
};

// Hands every text back unchanged; a chat turn answers with the transcript
// and leaves the conversation as it is.
std::shared_ptr<TextFinisher> pass_through_finisher();

// The host's finisher, or the pass-through when it has none.
std::shared_ptr<TextFinisher> finisher_of(const SessionHost& host);

}  // namespace talvo::session
