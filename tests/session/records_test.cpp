// The pieces of a finished session that need no running application: the
// state announcement's JSON, the dictionary hits and points, and which
// recognizer a record names.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/record.hpp"
#include "session/state_changed.hpp"

namespace talvo::session {
namespace {

// Each row is written to JSON and compared as a whole string, so key order, a missing key and the
// number form (2.0 keeps its decimal) are all part of what is checked.
TEST(SessionStateChanged, KeysComeInOrderAndOnlyWhenTheyHoldSomething) {
    // JSON has no number for infinity or NaN. A duration holding either is written as null with
    // its key kept, which differs from an unset duration, whose key is left out.
    const double inf = std::numeric_limits<double>::infinity();
    // The rows fill the change by position: state, text, chat flag, chat history, duration, chat
    // error. An unset optional drops its key, while one holding an empty string or an empty list
    // still writes it. The chat flag is a plain bool, and false writes no isChat.
    struct Row {
        SessionStateChanged change;
        const char* json;
    } rows[] = {
        {state_only(SessionState::Idle), R"({"state":"idle"})"},
        {state_only(SessionState::Processing), R"({"state":"processing"})"},
        {{SessionState::Ready, std::nullopt, true, std::vector<ChatTurn>{}, std::nullopt, std::nullopt},
         R"({"state":"ready","isChat":true,"chatHistory":[]})"},
        {{SessionState::Ready, "", false, std::nullopt, 1.5, std::nullopt},
         R"({"state":"ready","polishedText":"","durationSeconds":1.5})"},
        {{SessionState::Ready, "答复", true, std::vector<ChatTurn>{{"user", "问"}, {"assistant", "答复"}}, 2.0,
          std::nullopt},
         R"({"state":"ready","polishedText":"答复","isChat":true,"chatHistory":[{"role":"user","content":"问"},)"
         R"({"role":"assistant","content":"答复"}],"durationSeconds":2.0})"},
        {{SessionState::Ready, "a\"b", false, std::nullopt, inf, std::nullopt},
         R"({"state":"ready","polishedText":"a\"b","durationSeconds":null})"},
        {{SessionState::Ready, std::nullopt, false, std::nullopt, std::nan(""), std::nullopt},
         R"({"state":"ready","durationSeconds":null})"},
        // A chat message never asked: its reason last.
        {{SessionState::Ready, "你好", true, std::vector<ChatTurn>{}, 1.0, "Auth error: 请先登录"},
         R"({"state":"ready","polishedText":"你好","isChat":true,"chatHistory":[],"durationSeconds":1.0,)"
         R"("chatError":"Auth error: 请先登录"})"},
    };
    for (const auto& row : rows) EXPECT_EQ(to_json(row.change), row.json);
}

TEST(SessionStateNames, DisplayNamesAreTheVariantsAndWireNamesTheirLowerCase) {
    const SessionState all[] = {SessionState::Idle,  SessionState::Recording, SessionState::Processing,
                                SessionState::Polishing, SessionState::Ready, SessionState::Injecting};
    const char* display[] = {"Idle", "Recording", "Processing", "Polishing", "Ready", "Injecting"};
    const char* wire[] = {"idle", "recording", "processing", "polishing", "ready", "injecting"};
    // The three arrays are paired by index, so a new state needs an entry at the same place in
    // each of them and a higher bound here.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(session_state_display(all[i]), display[i]);
        EXPECT_EQ(session_state_name(all[i]), wire[i]);
    }
}

// Two words may share a text, so hits and points go by id.
DictionaryWord word(std::string id, std::string text, std::uint32_t frequency = 0) {
    return DictionaryWord{std::move(id), std::move(text), "manual", std::nullopt, frequency};
}

// Text and word are both lower-cased before the search: "GITHUB" in a text finds "GitHub" and
// "github" alike. The empty word w2 has to be passed over explicitly, since every string contains
// the empty one.
TEST(DictionaryHits, AreFoundByFullLowerCasingAsSubstringsInDictionaryOrder) {
    const std::vector<DictionaryWord> words = {
        word("w1", "GitHub"), word("w2", ""), word("w3", "Slack"), word("w4", "ΟΔΟΣ"), word("w5", "İstanbul"),
        word("w6", "github"), word("w7", "不在"),
    };
    // The hits are ids, compared in order. "istanbul" misses w5 because the lower-cased word still
    // carries the combining dot, which that text lacks.
    struct Row {
        const char* text;
        std::vector<std::string> hits;
    } rows[] = {
        {"打开github页面", {"w1", "w6"}},      // Latin capitals inside a run of Chinese
        {"GITHUB GitHub github", {"w1", "w6"}},  // once per word however often it occurs
        {"mygithubs", {"w1", "w6"}},             // no word boundaries
        {"οδος", {"w4"}},                         // the final sigma of the word is lower-cased as final
        {"i\xcc\x87stanbul", {"w5"}},              // İ becomes i and a combining dot
        {"istanbul", {}},
        {"", {}},                                 // an empty word never counts, not even in an empty text
        {"nothing here", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(find_dictionary_hits(row.text, words), row.hits) << row.text;
}

// The result says whether at least one count changed.
TEST(DictionaryHits, EachHitWordGainsOnePointAndTwinsBothGainIt) {
    std::vector<DictionaryWord> words = {word("a", "same", 3), word("b", "same", 0), word("c", "other", 7),
                                         word("d", "max", std::numeric_limits<std::uint32_t>::max())};
    EXPECT_TRUE(bump_word_frequencies(words, {"a", "b", "a", "zzz"}));
    // "a" is listed twice yet goes from 3 to 4, not 5, and the unknown id "zzz" is ignored.
    EXPECT_EQ(words[0].frequency, 4u);
    EXPECT_EQ(words[1].frequency, 1u);
    EXPECT_EQ(words[2].frequency, 7u);

    EXPECT_FALSE(bump_word_frequencies(words, {}));
    // A count at its ceiling stays there: nothing changed, nothing to save.
    EXPECT_FALSE(bump_word_frequencies(words, {"d"}));
    // One more would wrap the unsigned count round to 0 and turn the most frequent word into the
    // least.
    EXPECT_EQ(words[3].frequency, std::numeric_limits<std::uint32_t>::max());
}

// "volc" needs both the provider and its enabled flag; with either missing, the model id decides.
// An id not recognized as a whisper model, the empty one included, gives "sensevoice". The last
// row shows that both comparisons are case-sensitive.
TEST(SessionRecordProvider, NamesTheRecognizerTheSettingsSelect) {
    struct Row {
        const char* provider;
        bool volc_enabled;
        const char* model;
        const char* word;
    } rows[] = {
        {"volc", true, "whisper-medium", "volc"},
        {"volc", false, "whisper-medium", "whisper"},
        {"local", true, "whisper-large", "whisper"},
        {"local", true, "sensevoice-small", "sensevoice"},
        {"local", true, "", "sensevoice"},
        {"Volc", true, "Whisper-medium", "sensevoice"},
    };
    for (const auto& row : rows) {
        // Fresh defaults for each row keep one row's settings out of the next.
        AppConfig c = default_app_config();
        c.stt.provider = row.provider;
        c.volc_asr.enabled = row.volc_enabled;
        c.stt.model_id = row.model;
        // The enabled flag is not in the failure label, so the first two rows print the same one
        // and only the expected word tells them apart.
        EXPECT_EQ(stt_provider_word(c), row.word) << row.provider << " " << row.model;
    }
}

}  // namespace
}  // namespace talvo::session
