#pragma once
// The finishing of a stopped session's text by the chat-completions service:
// the clean-up and the translation of dictated text, and the chat turn with
// the assistant (its streamed reply, its tools and their confirmations).
// Every step falls back instead of failing the session.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "session/finisher.hpp"

namespace talvo::session {

// A service that cannot be reached must not hold a dictation in Processing.
inline constexpr std::chrono::seconds kFinishConnectLimit{10};
// A clean-up or a translation is one reply about as long as its input; past
// this base and this much per hundred characters of input (a slow service
// writes a few tens of characters a second) the input is used.
inline constexpr std::chrono::seconds kFinishRequestLimit{60};
inline constexpr std::chrono::seconds kFinishRequestPer100Chars{5};
// How long a clean-up or a translation of `text` may take.
std::chrono::seconds finish_request_limit(std::string_view text);
// A streamed chat reply that has sent nothing for this long has failed; one
// that keeps streaming runs as long as it needs.
inline constexpr std::chrono::seconds kChatSilenceLimit{60};
// How many tokens of the conversation a chat turn sends at most, as
// estimated_tokens counts them (the oldest turns go first; the system prompt
// and the newest turn always go): within an 8k-token model with room for the
// prompt and the answer.
inline constexpr std::size_t kChatHistoryTokenBudget = 6'000;
// A conservative estimate of what a model counts for `text`: four ASCII
// characters a token, a Chinese, Japanese or Korean character a token and a
// half, others between.
std::size_t estimated_tokens(std::string_view text);
// The chat window's text for a conversation the service refused as too
// long: the way out is to clear it.
inline constexpr std::string_view kChatTooLongText = "对话已超出模型能处理的长度，请清空对话后重试";

// Tidies a model's answer: "  \n" and "\r\n" become "\n", line feeds at the
// end are removed; other trailing white space stays.
std::string clean_transcript(std::string_view text);

std::shared_ptr<TextFinisher> language_model_finisher();

}  // namespace talvo::session
