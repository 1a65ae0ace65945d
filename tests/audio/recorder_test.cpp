// The raw-audio recorder: the WAV file's header and samples, the sample
// conversion, the environment rule, the private folder and files, and the
// capture thread's handling of its failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>

#include "audio/recorder.hpp"
#include "base/logging.hpp"

namespace talvo::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reads to the end of the file in binary mode, so no byte is translated. A file that cannot be
// opened gives an empty string, which the size assertions in the tests then catch.
std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Puts four little-endian bytes together: 24 77 01 00 (hex) gives 96036. The top byte is cast
// before its shift because a value of 128 or more shifted by 24 would not fit a signed int.
// Nothing checks the range, so callers assert the size of the string first.
std::uint32_t u32(const std::string& b, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// lstat does not follow a link, so a link would show its own mode. The struct starts zeroed: if
// the call fails the result is 0, which matches none of the modes the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> messages(const log::ScopedCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) out.push_back(r.message);
    return out;
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name makes the folder its own, and clearing it first keeps files of an
        // aborted run out of the counts and name checks.
        dir_ = fs::path(::testing::TempDir()) /
               ("recorder_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Set by hand because a common umask would leave group and others read access, and create
        // refuses such a folder. Tests that record straight into dir_ depend on this.
        fs::permissions(dir_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<fs::path> files_in(const fs::path& d) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path());
        return out;
    }

    fs::path dir_;
};

TEST(Pcm16, SamplesAreClampedScaledAndCutTowardsZero) {
    // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 does not come up. 0.5 *
    // 32767 = 16383.5 is cut to 16383, and 0.99999 gives 32766.67, cut to 32766; rounding would
    // raise both. NaN becomes 0, and infinities clamp like other values outside -1 to 1.
    const struct {
        float in;
        std::int16_t out;
    } rows[] = {
        {0.0f, 0},         {1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383},        {-0.5f, -16383},
        {1.5f, 32767},     {-2.0f, -32767}, {1e-5f, 0},      {-1e-5f, 0},          {0.99999f, 32766},
        {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& r : rows) EXPECT_EQ(to_pcm16(r.in), r.out) << r.in;
}

TEST_F(Recorder, AThreeSecondRecordingIsA16kMonoPcmFileWithCompleteLengths) {
    auto rec = AudioRecorder::create(dir_ / "rec", "label");
    ASSERT_TRUE(rec) << rec.error().display();
    std::vector<float> all;
    for (int frame = 0; frame < 300; ++frame) {  // 300 frames of 10 ms
        std::vector<float> s(160);
        // The phase runs on across frames through all.size(), so a frame lost, repeated or swapped
        // would show as a mismatch in the last loop.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(0.001f * static_cast<float>(all.size() + i));
        ASSERT_TRUE(rec->write(s));
        all.insert(all.end(), s.begin(), s.end());
    }
    const auto path = std::move(*rec).finalize();
    ASSERT_TRUE(path) << path.error().display();

    const std::string b = bytes_of(*path);
    // 300 frames of 160 samples are 48,000 samples, three seconds at 16 kHz; two bytes each make
    // 96,000 after a 44-byte header.
    ASSERT_EQ(b.size(), 44u + 96000u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // A RIFF length leaves out its own eight leading bytes: 44 - 8 = 36, plus the data.
    EXPECT_EQ(u32(b, 4), 36u + 96000u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);  // integer PCM
    EXPECT_EQ(u16(b, 22), 1u);  // channels
    EXPECT_EQ(u32(b, 24), 16000u);
    EXPECT_EQ(u32(b, 28), 32000u);
    EXPECT_EQ(u16(b, 32), 2u);
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), 96000u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(static_cast<std::int16_t>(u16(b, 44 + 2 * i)), to_pcm16(all[i])) << i;
    }
}

TEST_F(Recorder, TheFolderIsCreatedPrivateAndTheFileOwnerOnly) {
    log::ScopedCapture logs;
    auto rec = AudioRecorder::create(dir_ / "a" / "b", "9b2f0c52-7a1e-4e0c-9a51-2d7f0b7c1e11");
    ASSERT_TRUE(rec) << rec.error().display();
    const fs::path path = rec->path();
    EXPECT_EQ(path.parent_path(), dir_ / "a" / "b");
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("9b2f0c52-7a1e-4e0c-9a51-2d7f0b7c1e11_[0-9]{10}\\.wav")));
    // Both levels were missing before, so the parent made on the way has to be private too, not
    // just the last folder.
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(std::move(*rec).finalize());
    EXPECT_THAT(messages(logs), ElementsAre("AudioRecorder: recording to " + path.string(),
                                            "AudioRecorder: finalized " + path.string()));
}

TEST_F(Recorder, AFolderOthersCouldReadOrALinkIsRefused) {
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir_ / "mine");
    // The target is private itself, so the refusal further down is due to the link and not to the
    // mode behind it.
    fs::permissions(dir_ / "mine", fs::perms::owner_all);
    fs::create_directory_symlink(dir_ / "mine", dir_ / "link");

    const auto open = AudioRecorder::create(dir_ / "shared", "x");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().display(),
              "Audio error: create recordings dir: " + (dir_ / "shared").string() + " is open to other users (mode 755)");
    const auto linked = AudioRecorder::create(dir_ / "link", "x");
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().display(), ::testing::StartsWith("Audio error: create recordings dir: "));
    EXPECT_TRUE(files_in(dir_ / "mine").empty());
    EXPECT_TRUE(files_in(dir_ / "shared").empty());
}

TEST_F(Recorder, AnExistingFileOfTheSameNameIsReplacedAndClosedToOthers) {
    // The name carries the second; a second boundary between the two
    // steps is retried once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        fs::remove_all(dir_ / "rec");
        auto first = AudioRecorder::create(dir_ / "rec", "same");
        ASSERT_TRUE(first);
        const fs::path path = first->path();
        ASSERT_TRUE(first->write(std::vector<float>(1000, 0.5f)));
        ASSERT_TRUE(std::move(*first).finalize());
        // Mode 0604: a leftover file that others may read, which the second creation has to bring
        // back to 0600.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

        auto second = AudioRecorder::create(dir_ / "rec", "same");
        ASSERT_TRUE(second);
        if (second->path() != path) continue;
        ASSERT_TRUE(std::move(*second).finalize());
        // The first file held 44 + 2000 bytes. A bare header shows that the old samples are gone,
        // not overwritten from the start.
        EXPECT_EQ(fs::file_size(path), 44u);
        EXPECT_EQ(mode_of(path), 0600u);
        return;
    }
    FAIL() << "two creations never fell within one second";
}

TEST_F(Recorder, ARecorderDroppedWithoutFinalizeStillCompletesItsHeader) {
    fs::path path;
    {
        auto rec = AudioRecorder::create(dir_, "dropped");
        ASSERT_TRUE(rec);
        path = rec->path();
        ASSERT_TRUE(rec->write(std::vector<float>(5000, -0.25f)));
    }
    const std::string b = bytes_of(path);
    ASSERT_EQ(b.size(), 44u + 10000u);
    EXPECT_EQ(u32(b, 4), 36u + 10000u);
    EXPECT_EQ(u32(b, 40), 10000u);
}

// ---- The recording rule -------------------------------------------------------

TEST(RecordingRule, OnlyExactlyOneRecords) {
    for (const char* value : {"true", "yes", "01", "1 ", " 1", "", "2"}) {
        EXPECT_EQ(recording_dir({value, "/r", "/t"}), std::nullopt) << '"' << value << '"';
    }
    EXPECT_EQ(recording_dir({std::nullopt, "/r", "/t"}), std::nullopt);
    EXPECT_EQ(recording_dir({"1", "/r", "/t"}), fs::path("/r"));
}

TEST(RecordingRule, TheFolderDefaultsToTheTemporaryFolder) {
    // A given folder is used as it stands, relative or not. Without one, talvo_recordings is added
    // to the temporary folder, and /tmp stands in when that is unset too. A folder that is not
    // UTF-8 counts as not given.
    const struct {
        std::optional<std::string> dir, tmp;
        fs::path expected;
    } rows[] = {
        {"rel/dir", "/t", "rel/dir"},
        {std::nullopt, "/var/tmp", "/var/tmp/talvo_recordings"},
        {std::nullopt, std::nullopt, "/tmp/talvo_recordings"},
        {"/bad\xff", "/t", "/t/talvo_recordings"},  // not UTF-8
    };
    for (const auto& r : rows) EXPECT_EQ(recording_dir({"1", r.dir, r.tmp}), r.expected);
}

TEST_F(Recorder, TheTapRecordsUnderAFreshUuidEachTime) {
    const RecordingEnv env{"1", std::nullopt, dir_.string()};
    for (int i = 0; i < 2; ++i) {
        auto tap = RecordingTap::start(env);
        ASSERT_TRUE(tap.active());
        tap.write(std::vector<float>(160, 0.1f));
        tap.finish();
        EXPECT_FALSE(tap.active());
    }
    const auto files = files_in(dir_ / "talvo_recordings");
    ASSERT_EQ(files.size(), 2u);
    // Both recordings may carry the same second in their names, so the UUID has to tell them
    // apart.
    EXPECT_NE(files[0], files[1]);
    const std::regex name("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}_[0-9]{10}\\.wav");
    for (const auto& f : files) {
        EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
        EXPECT_EQ(fs::file_size(f), 44u + 320u);
    }
}

TEST_F(Recorder, TheTapIsOffUnlessAsked) {
    auto tap = RecordingTap::start({"yes", dir_.string(), dir_.string()});
    EXPECT_FALSE(tap.active());
    // On an inactive tap write and finish do nothing, so callers need not ask first.
    tap.write(std::vector<float>(10, 0.0f));
    tap.finish();
    EXPECT_TRUE(files_in(dir_).empty());
}

TEST_F(Recorder, AFolderThatCannotBeCreatedIsLoggedAndRecordingIsSkipped) {
    // A plain file in the middle of the path makes the system refuse with ENOTDIR, error 20,
    // whatever the user's rights are.
    std::ofstream(dir_ / "file") << "x";
    log::ScopedCapture logs;
    auto tap = RecordingTap::start({"1", (dir_ / "file" / "rec").string(), std::nullopt});
    EXPECT_FALSE(tap.active());
    EXPECT_THAT(messages(logs),
                ElementsAre("AudioRecorder init failed: Audio error: create recordings dir: Not a directory (os error 20)"));
}

TEST_F(Recorder, AFailedWriteEndsTheRecordingWithoutFinalizing) {
    // A file size limit makes the kernel refuse the buffer's second flush.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG, error
    // 27, and the recorder can report it.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Just the soft limit goes down, so the process may raise it again afterwards without
    // privileges.
    limited.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    log::ScopedCapture logs;
    auto tap = RecordingTap::start({"1", dir_.string(), std::nullopt});
    ASSERT_TRUE(tap.active());
    tap.write(std::vector<float>(12000, 0.2f));  // 24,000 bytes: the second flush crosses the limit
    // Read before finish, which would make the tap inactive in any case.
    const bool active_after = tap.active();
    tap.write(std::vector<float>(160, 0.2f));  // ignored
    tap.finish();

    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(active_after);
    const auto msgs = messages(logs);
    // Two records and no third: no "finalized" line follows, and the write made after the failure
    // adds no second error.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_THAT(msgs[0], ::testing::StartsWith("AudioRecorder: recording to "));
    EXPECT_EQ(msgs[1], "AudioRecorder write failed: Audio error: write wav sample: File too large (os error 27)");
}

}  // namespace
}  // namespace talvo::audio
