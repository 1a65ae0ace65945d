// The configuration records the speech library receives, member by member:
// what the builders set, and that every other member is zero or null.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sherpa_fields.hpp"
#include "stt/sherpa_config.hpp"

namespace talvo::sherpa {
namespace {

using testing::describe;
using testing::Field;
using testing::FieldType;

// The description of a record whose members are all zero except `set`.
std::string expected(std::span<const Field> fields, const std::map<std::string, std::string>& set) {
    std::string out;
    std::size_t used = 0;
    for (const Field& f : fields) {
        out += f.name;
        out += '=';
        if (auto it = set.find(f.name); it != set.end()) {
            out += it->second;
            ++used;
        } else {
            out += f.type == FieldType::Text ? "null" : "0";
        }
        out += '\n';
    }
    EXPECT_EQ(used, set.size()) << "an expected member is not a member of the record";
    return out;
}

// The field table must name every member: apart from alignment padding, no
// byte of the record may be left out, or a stray value there would go unseen.
template <class Record>
void expect_fields_cover(std::span<const Field> fields) {
    std::vector<Field> sorted(fields.begin(), fields.end());
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    std::size_t end = 0;
    for (const Field& f : sorted) {
        const std::size_t size = f.type == FieldType::Text ? sizeof(void*) : 4;
        EXPECT_GE(f.offset, end) << f.name << " overlaps the member before it";
        // Padding only ever reaches the next multiple of the widest alignment.
        EXPECT_LE(f.offset, (end + 7) / 8 * 8) << "bytes before " << f.name << " are not padding";
        end = f.offset + size;
    }
    EXPECT_LT(sizeof(Record) - end, alignof(Record)) << "members at the end are missing";
}

TEST(SherpaFields, TheFieldTablesNameEveryMemberOfTheRecords) {
    expect_fields_cover<OfflineRecognizerConfig>(testing::recognizer_fields());
    expect_fields_cover<VadModelConfig>(testing::vad_fields());
}

TEST(SherpaConfig, SenseVoiceSetsItsModelLanguageAndInverseNormalisationOnly) {
    const std::string model = "/m/model.onnx", tokens = "/m/tokens.txt", language = "zh";
    const auto c = sense_voice_config(model, tokens, language);
    EXPECT_EQ(describe(c), expected(testing::recognizer_fields(),
                                    {
                                        {"feat_config.sample_rate", "16000"},
                                        {"feat_config.feature_dim", "80"},
                                        {"model_config.tokens", "\"/m/tokens.txt\""},
                                        {"model_config.num_threads", "1"},
                                        {"model_config.provider", "\"cpu\""},
                                        {"model_config.sense_voice.model", "\"/m/model.onnx\""},
                                        {"model_config.sense_voice.language", "\"zh\""},
                                        {"model_config.sense_voice.use_itn", "1"},
                                    }));
    // The record points into the caller's strings rather than copies.
    EXPECT_EQ(c.model_config.sense_voice.model, model.c_str());
}

TEST(SherpaConfig, WhisperSetsEncoderDecoderTaskAndGreedySearch) {
    const std::string enc = "/w/tiny-encoder.onnx", dec = "/w/tiny-decoder.onnx",
                      tokens = "/w/tiny-tokens.txt";
    struct Row {
        std::string language;
        const char* sent;
    };
    // "auto" is the library's empty text (detect); a code passes unchanged.
    for (const Row& row : {Row{"en", "\"en\""}, Row{"zh", "\"zh\""}, Row{"auto", "\"\""}}) {
        SCOPED_TRACE(row.language);
        const auto c = whisper_config(enc, dec, tokens, row.language);
        EXPECT_EQ(describe(c), expected(testing::recognizer_fields(),
                                        {
                                            {"feat_config.sample_rate", "16000"},
                                            {"feat_config.feature_dim", "512"},
                                            {"model_config.whisper.encoder", "\"/w/tiny-encoder.onnx\""},
                                            {"model_config.whisper.decoder", "\"/w/tiny-decoder.onnx\""},
                                            {"model_config.whisper.language", row.sent},
                                            {"model_config.whisper.task", "\"transcribe\""},
                                            {"model_config.tokens", "\"/w/tiny-tokens.txt\""},
                                            {"model_config.num_threads", "1"},
                                            {"model_config.provider", "\"cpu\""},
                                            {"decoding_method", "\"greedy_search\""},
                                        }));
    }
}

TEST(SherpaConfig, SileroTurnsMillisecondsIntoSecondsAndCapsSpeechAtThirtySeconds) {
    const std::string model = "/v/silero_vad.onnx";
    const auto c = silero_vad_config(model, 0.35f, 800, 100, 512, 16000);
    EXPECT_EQ(describe(c), expected(testing::vad_fields(),
                                    {
                                        {"silero_vad.model", "\"/v/silero_vad.onnx\""},
                                        {"silero_vad.threshold", "0.35"},
                                        {"silero_vad.min_silence_duration", "0.8"},
                                        {"silero_vad.min_speech_duration", "0.1"},
                                        {"silero_vad.window_size", "512"},
                                        {"silero_vad.max_speech_duration", "30"},
                                        {"sample_rate", "16000"},
                                        {"num_threads", "1"},
                                        {"provider", "\"cpu\""},
                                    }));
}

}  // namespace
}  // namespace talvo::sherpa
