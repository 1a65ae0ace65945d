#pragma once
// The dictionary judge: shows a chat-completions model the inserted text and
// how the user edited it, reads back which corrected words are worth
// learning, and keeps at most five that the dictionary does not hold yet.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/dictionary.hpp"
#include "config/error.hpp"
#include "config/json.hpp"
#include "platform/http/http_client.hpp"
#include "polish/chat_records.hpp"
#include "proxy/credentials.hpp"

namespace talvo::dictionary {

// One word of the model's answer.
struct JudgeWord {
    std::string word;
    std::optional<std::string> desc;  // absent or null: none

    bool operator==(const JudgeWord&) const = default;
};
TALVO_JSON_DECLARE(JudgeWord);

// The model's answer; a missing `words` is an empty list.
struct JudgeReply {
    std::vector<JudgeWord> words;

    bool operator==(const JudgeReply&) const = default;
};
TALVO_JSON_DECLARE(JudgeReply);

// The payload of "dictionary:auto-added": the words one learning step added.
struct AutoAddedWords {
    std::vector<DictionaryWord> words;

    bool operator==(const AutoAddedWords&) const = default;
};
TALVO_JSON_DECLARE(AutoAddedWords);

// The system prompt, exactly as the model is tuned to it.
extern const std::string_view kJudgeSystemPrompt;

// The model is asked for at most this many words; more are not taken.
inline constexpr std::size_t kMaxJudgeWords = 5;
// The longest word the dictionary takes from the user (UTF-16 code units, as
// the dictionary page counts); a learned word is held to the same.
inline constexpr std::size_t kMaxWordUnits = 64;
// A service that cannot be reached, or does not finish answering, must not
// keep a finished monitor run alive.
inline constexpr std::chrono::seconds kJudgeConnectTimeout{10};
inline constexpr std::chrono::seconds kJudgeTotalTimeout{60};
// How much of an unreadable answer its error shows.
inline constexpr std::size_t kReplyExcerptChars = 200;

// The judge's HTTP client settings: the two time limits above.
http::Options judge_http_options();

// "[T1] …", "[T2] …": one line per sample, numbered from 1.
std::vector<std::string> number_snapshots(const std::vector<std::string>& samples);
// "【注入文本】\n<text>\n\n【用户编辑轨迹】\n<trajectory>".
std::string judge_user_message(std::string_view text, const std::vector<std::string>& samples);
// The request body: the system prompt, the user message, temperature 0 and a
// JSON object asked for.
JsonChatRequest judge_request(std::string model, std::string_view text, const std::vector<std::string>& samples);

// The answer read leniently: the whole text, else the inside of a code
// fence, else the text from the first "{" to the last "}".
Result<JudgeReply> extract_json_reply(std::string_view reply);

// The words trimmed, without blank, over-long, repeated (ignoring case) or
// already known ones, at most kMaxJudgeWords, in the answer's order.
std::vector<JudgeWord> filter_judge_words(const std::vector<JudgeWord>& words,
                                          const std::vector<std::string>& dictionary_texts);

// One request to the service (blocking: run it on the blocking pool): the
// reply's words as the judge wrote them, in its order. No samples: no words,
// nothing sent. Every failure is a Polish error whose detail begins "judge".
Result<JudgeReply> ask_dictionary_judge(std::string_view text, const std::vector<std::string>& samples,
                                        const AiCredentials& credentials,
                                        const http::Options& options = judge_http_options());

// The same request, its words filtered against the dictionary.
Result<std::vector<JudgeWord>> run_dictionary_judge(std::string_view text, const std::vector<std::string>& samples,
                                                    const std::vector<std::string>& dictionary_texts,
                                                    const AiCredentials& credentials,
                                                    const http::Options& options = judge_http_options());

// One learned word per accepted word, each with a new id, source "auto" and
// frequency 0.
std::vector<DictionaryWord> to_auto_dictionary_words(const std::vector<JudgeWord>& accepted);

}  // namespace talvo::dictionary
