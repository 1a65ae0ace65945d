// The loader and the call wrappers against a fake library of our own that
// exports the same functions: what reaches the library, in which order, what
// comes back, and that no handle leaks on any way out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_sherpa/fake_library.hpp"
#include "sherpa_fields.hpp"
#include "stt/sherpa_api.hpp"
#include "stt/sherpa_config.hpp"

namespace talvo::sherpa {
namespace {

namespace fs = std::filesystem;

using testing::FakeLibrary;

// Each test gets its own directory, a usable model and tokens file, and a library opened from the
// fake's path. The records hold plain char pointers, so the strings passed to the config builders
// are members or named locals that outlive the record; a temporary string could leave a dangling
// pointer.
class SherpaFake : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs with a null lib_.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("sherpa_fake_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Leftovers of an interrupted run would otherwise stay, and the tests for missing files
        // depend on what is absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The content is never parsed by these tests, but it must not be empty: create_recognizer
        // refuses a model file of zero bytes.
        model_ = file("model.onnx", "model bytes");
        tokens_ = file("tokens.txt", "a 0\n");
        auto lib = Library::load(fake_.path(), Library::User::Stt);
        ASSERT_TRUE(lib) << lib.error().display();
        lib_ = *lib;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary that closes at the end of its statement, so the content is on disk
    // before the path is returned. An existing file of that name is overwritten.
    std::string file(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name) << content;
        return (dir_ / name).string();
    }

    // Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. It throws
    // instead, and googletest reports the exception as a failure of the calling test.
    Recognizer sense_voice() {
        auto r = lib_->create_recognizer(sense_voice_config(model_, tokens_, language_));
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*r);
    }

    FakeLibrary fake_{TALVO_FAKE_SHERPA};
    fs::path dir_;
    std::string model_, tokens_, language_ = "auto";
    // Declared last and therefore destroyed first, so the fixture drops its share of the library
    // while fake_ still exists.
    std::shared_ptr<const Library> lib_;
};

TEST_F(SherpaFake, TheRecognizerReceivesTheBuiltRecordsUnchanged) {
    // Named strings rather than temporaries, because both configs in the loop point into them
    // until the last comparison.
    const std::string encoder = file("tiny-encoder.onnx", "e"), decoder = file("tiny-decoder.onnx", "d");
    const std::string en = "en";
    for (const auto& config : {sense_voice_config(model_, tokens_, language_),
                               whisper_config(encoder, decoder, tokens_, en)}) {
        auto r = lib_->create_recognizer(config);
        ASSERT_TRUE(r) << r.error().display();
        // Compared as text with one line for each member, so a mismatch names the member, and a
        // value that slipped into a neighbouring member shows up even if that one was meant to
        // stay unset.
        EXPECT_EQ(fake_.recognizer_config(), testing::describe(config));
    }
}

TEST_F(SherpaFake, TheDetectorReceivesTheBuiltRecordAndItsBufferLength) {
    const auto config = silero_vad_config(model_, 0.35f, 800, 100, 512, 16000);
    auto d = lib_->create_detector(config, kVadBufferSeconds);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(fake_.vad_config(), testing::describe(config));
    // Ties kVadBufferSeconds to its value: the library must be handed 60 seconds.
    EXPECT_EQ(fake_.vad_buffer_seconds(), 60.0f);

    // These values are exact in binary, so the log prints them without rounding. First and last
    // differ, which exposes a wrong start or a wrong length.
    const std::vector<float> frame{0.25f, 0.0f, -0.5f};
    ASSERT_TRUE(d->accept_waveform(frame));
    // Searched for instead of comparing the whole log, so other logged calls do not matter here.
    EXPECT_NE(fake_.calls().find("VoiceActivityDetectorAcceptWaveform n=3 first=0.25 last=-0.5\n"),
              std::string::npos);
}

TEST_F(SherpaFake, OneRecognitionCallsTheLibraryInOrderAndReleasesStreamAndResult) {
    const Recognizer r = sense_voice();
    // The answer has to be queued before recognize runs, since the fake hands it out during that
    // call.
    fake_.push_text("你好 world");
    std::vector<float> samples(4800, 0.0f);
    // Marking only the two ends of 4800 zeros lets the log line prove that the whole buffer
    // arrived: an offset or a short count would report 0 for one of them.
    samples.front() = 0.5f;
    samples.back() = -0.25f;
    const auto text = r.recognize(16000, samples);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "你好 world");
    // The whole log is compared, so an additional, missing or reordered call fails. The result is
    // released before the stream it came from, and the recognizer's own destroy call is absent
    // because r is still alive.
    EXPECT_EQ(fake_.calls(),
              "CreateOfflineRecognizer\n"
              "CreateOfflineStream\n"
              "AcceptWaveformOffline rate=16000 n=4800 first=0.5 last=-0.25\n"
              "DecodeOfflineStream\n"
              "GetOfflineStreamResult\n"
              "DestroyOfflineRecognizerResult\n"
              "DestroyOfflineStream\n");
    EXPECT_EQ(fake_.live_handles(), 1);  // the recognizer alone
}

TEST_F(SherpaFake, ResultTextIsReadAsUtf8WithInvalidBytesReplaced) {
    const Recognizer r = sense_voice();
    struct Row {
        std::string bytes;  // what the library answers
        std::string text;   // what the recognizer gives
    };
    // The literal "a\xFF" "b" is split because a hex escape takes every hex digit that follows,
    // and b is one. The stray byte 0xFF becomes the three bytes EF BF BD.
    const std::vector<Row> rows = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"", ""},
    };
    // Answers are queued in row order and used up one for each recognition, so the loop below must
    // walk the rows in the same order, with the null answer left for the last call.
    for (const Row& row : rows) fake_.push_text(row.bytes);
    fake_.push_null_text();
    // Silence is enough, as the text comes from the queue and not from the samples.
    const std::vector<float> samples(1600, 0.0f);
    for (const Row& row : rows) {
        auto text = r.recognize(16000, samples);
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, row.text);
    }
    // A result without any text is an empty recognition.
    auto text = r.recognize(16000, samples);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "");
}

TEST_F(SherpaFake, ALibraryFailureDuringRecognitionIsAnSttErrorAndLeaksNothing) {
    struct Row {
        const char* function;
        bool throws;
        const char* detail;
    };
    // Both ways to fail are listed for the calls that return a pointer. The two calls in between
    // are only made to throw. The detail tells the cases apart: a NULL has its own wording, while
    // an exception is passed on with its message.
    const Row rows[] = {
        {"CreateOfflineStream", false, "Failed to create recognition stream"},
        {"CreateOfflineStream", true, "The speech library failed: scripted failure in CreateOfflineStream"},
        {"AcceptWaveformOffline", true, "The speech library failed: scripted failure in AcceptWaveformOffline"},
        {"DecodeOfflineStream", true, "The speech library failed: scripted failure in DecodeOfflineStream"},
        {"GetOfflineStreamResult", false, "The speech library returned no result"},
        {"GetOfflineStreamResult", true, "The speech library failed: scripted failure in GetOfflineStreamResult"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.function) + (row.throws ? " throws" : " answers NULL"));
        // Without this, the failure scripted for the previous row would still be active and hide
        // the one under test.
        fake_.reset();
        {
            // Created before the failure is scripted, and inside its own scope so that its release
            // can be checked after the closing brace.
            const Recognizer r = sense_voice();
            row.throws ? fake_.throw_in(row.function) : fake_.return_null(row.function);
            const auto text = r.recognize(16000, std::vector<float>(1600, 0.0f));
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().kind(), AppError::Kind::Stt);
            EXPECT_EQ(text.error().detail(), row.detail);
            EXPECT_EQ(fake_.live_handles(), 1);  // stream and result returned
        }
        // The recognizer went out of scope as well, so a failed recognition did not keep it from
        // being released.
        EXPECT_EQ(fake_.live_handles(), 0);
    }
}

TEST_F(SherpaFake, AFailedCreateIsAnErrorOfTheCallersKind) {
    const std::string en = "en";
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "answers NULL");
        fake_.reset();
        const char* recognizer = "CreateOfflineRecognizer";
        const char* detector = "CreateVoiceActivityDetector";
        // Both create functions are scripted in one go, so each round covers the recognizer and
        // the detector with the same kind of failure.
        for (const char* f : {recognizer, detector}) throws ? fake_.throw_in(f) : fake_.return_null(f);

        const auto r = lib_->create_recognizer(sense_voice_config(model_, tokens_, language_));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Stt);
        EXPECT_EQ(r.error().detail(), throws ? "The speech library failed: scripted failure in "
                                               "CreateOfflineRecognizer"
                                             : "Failed to create recognizer");

        const auto d = lib_->create_detector(silero_vad_config(model_, 0.35f, 800, 100, 512, 16000),
                                             kVadBufferSeconds);
        ASSERT_FALSE(d);
        // The fixture loaded the library as User::Stt, yet this error is Vad: the kind follows the
        // call that failed, not the user named at load time.
        EXPECT_EQ(d.error().kind(), AppError::Kind::Vad);
        EXPECT_EQ(d.error().detail(), throws ? "The speech library failed: scripted failure in "
                                               "CreateVoiceActivityDetector"
                                             : "Failed to create voice activity detector");
        // Neither a NULL nor an exception leaves a handle behind that someone would have to
        // destroy.
        EXPECT_EQ(fake_.live_handles(), 0);
    }
}

TEST_F(SherpaFake, MissingOrEmptyModelFilesAreRefusedBeforeTheLibrarySeesThem) {
    const std::string missing = (dir_ / "absent.onnx").string();
    const std::string empty = file("empty.onnx", "");
    // A directory exists on disk but is no regular file, and is expected to be reported as not
    // found, not as empty.
    const std::string folder = dir_.string();
    const std::string en = "en";
    struct Row {
        OfflineRecognizerConfig config;
        std::string detail;
    };
    // Each row has exactly one bad path and the others are good, so the path in the message shows
    // which member was checked. The second row covers the tokens file, the fifth the second of two
    // model files.
    const Row rows[] = {
        {sense_voice_config(missing, tokens_, language_), "Model file not found: " + missing},
        {sense_voice_config(model_, missing, language_), "Model file not found: " + missing},
        {sense_voice_config(empty, tokens_, language_), "Model file is empty: " + empty},
        {sense_voice_config(folder, tokens_, language_), "Model file not found: " + folder},
        {whisper_config(model_, missing, tokens_, en), "Model file not found: " + missing},
        {whisper_config(empty, model_, tokens_, en), "Model file is empty: " + empty},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.detail);
        const auto r = lib_->create_recognizer(row.config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Stt);
        EXPECT_EQ(r.error().detail(), row.detail);
    }
    const auto d = lib_->create_detector(silero_vad_config(missing, 0.35f, 800, 100, 512, 16000),
                                         kVadBufferSeconds);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), AppError::Kind::Vad);
    EXPECT_EQ(d.error().detail(), "Model file not found: " + missing);
    // Loading in SetUp leaves no entry in this log, so an empty log means that no create call got
    // through.
    EXPECT_EQ(fake_.calls(), "");  // the library was never asked
}

TEST_F(SherpaFake, HandlesKeepTheLibraryAndAreDestroyedOnce) {
    auto detector = lib_->create_detector(silero_vad_config(model_, 0.35f, 800, 100, 512, 16000),
                                          kVadBufferSeconds);
    ASSERT_TRUE(detector);
    Recognizer recognizer = sense_voice();
    // The fixture held the only other share, because the local one in SetUp is gone. From here on
    // a handle that did not keep its own share would call into a closed library.
    lib_.reset();  // the handles alone keep the library open

    fake_.push_text("still here");
    Recognizer moved = std::move(recognizer);
    EXPECT_EQ(*moved.recognize(16000, std::vector<float>(1600, 0.0f)), "still here");
    Detector moved_detector = std::move(*detector);
    EXPECT_TRUE(moved_detector.accept_waveform(std::vector<float>(512, 0.0f)));
    // One recognizer and one detector. Moving changed the owners but not the number of handles,
    // and the recognition has already returned its stream and result.
    EXPECT_EQ(fake_.live_handles(), 2);

    moved = std::move(moved);  // self-assignment must not destroy the handle
    EXPECT_EQ(fake_.live_handles(), 2);
    { Recognizer gone = std::move(moved); }
    { Detector gone = std::move(moved_detector); }
    // Each handle was released when its last owner, gone, left its block, although the moved-from
    // objects still exist.
    EXPECT_EQ(fake_.live_handles(), 0);
    const std::string calls = fake_.calls();
    for (const char* destroy : {"DestroyOfflineRecognizer\n", "DestroyVoiceActivityDetector\n"}) {
        // The second search starts one past the first hit. If there was no hit, npos + 1 wraps to
        // 0 and the search finds nothing again, so only the first check fails.
        const auto first = calls.find(destroy);
        EXPECT_NE(first, std::string::npos) << destroy;
        EXPECT_EQ(calls.find(destroy, first + 1), std::string::npos) << destroy << " twice";
    }
}

TEST(SherpaLoad, ALibraryThatCannotServeIsAnErrorOfTheCallersKind) {
    const fs::path dir = fs::path(::testing::TempDir()) / "sherpa_load";
    fs::create_directories(dir);
    std::ofstream(dir / "not-a-library.so") << "text, not ELF";
    FakeLibrary fake(TALVO_FAKE_SHERPA);
    struct Row {
        fs::path file;
        const char* version;  // the fake's answer
        // Only the beginning is compared, since the system loader's own message follows the colon
        // and its wording varies.
        std::string detail_start;
    };
    // The rows follow the stages of loading: absolute path, existing file, loadable library,
    // complete set of functions, expected version. Rows that fail before the version check use the
    // matching version, so that it cannot be the cause.
    const Row rows[] = {
        {"libsherpa-onnx-c-api.so", "1.13.8", "Speech library path is not absolute: libsherpa-onnx-c-api.so"},
        {dir / "absent.so", "1.13.8", "Speech library not found: " + (dir / "absent.so").string()},
        {dir / "not-a-library.so", "1.13.8",
         "Failed to load speech library " + (dir / "not-a-library.so").string() + ": "},
        {TALVO_FAKE_SHERPA_INCOMPLETE, "1.13.8",
         std::string("Speech library ") + TALVO_FAKE_SHERPA_INCOMPLETE +
             " lacks the function SherpaOnnxDecodeOfflineStream"},
        {TALVO_FAKE_SHERPA, "1.12.0",
         std::string("Speech library ") + TALVO_FAKE_SHERPA + " is version 1.12.0, expected 1.13.8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.detail_start);
        fake.set_version(row.version);
        // The same failure must carry the kind of whoever asked for the library, so every row is
        // loaded once for each user.
        for (const auto& [user, kind] : {std::pair{Library::User::Stt, AppError::Kind::Stt},
                                        std::pair{Library::User::Vad, AppError::Kind::Vad}}) {
            const auto lib = Library::load(row.file, user);
            ASSERT_FALSE(lib);
            EXPECT_EQ(lib.error().kind(), kind);
            // Searching backwards from position 0 can only match at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(lib.error().detail().rfind(row.detail_start, 0), 0u) << lib.error().detail();
        }
    }
    fs::remove_all(dir);
}

TEST(Utf8Lossy, EachMaximalInvalidSubsequenceBecomesOneReplacementCharacter) {
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    struct Row {
        std::string in, out;
    };
    // How many replacements appear depends on how far a sequence could still have become valid. F0
    // 9F 98 is a proper beginning of a four-byte character and gives one. After E0 the next byte
    // must be at least A0, so E0 80 80 breaks at once and each of its three bytes counts alone.
    const Row rows[] = {
        // valid
        {"", ""},
        {"ascii", "ascii"},
        {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // invalid
        {"\x80", R},                                // lone continuation byte
        {"\xC0\x80", R + R},                         // overlong lead
        {"\xE0\x80\x80", R + R + R},                  // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},                  // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
        {"\xF0\x9F\x98", R},                        // cut short at the end
        {"\xE4\xBD" "A", R + "A"},                   // cut short by an ASCII byte
        {"\xF0\x9F\xE4\xBD\xA0", R + "\xE4\xBD\xA0"},  // cut short by a new sequence
        {"\xFE\xFF", R + R},
    };
    // PrintToString makes unprintable bytes readable in a failure message.
    for (const Row& row : rows) EXPECT_EQ(utf8_lossy(row.in), row.out) << ::testing::PrintToString(row.in);
}

}  // namespace
}  // namespace talvo::sherpa
