// Model downloads against a file server on loopback: the progress events of
// each server behaviour, what stays on disk after every failure (nothing new,
// and an installed model untouched), the digest test, and archives that try
// to write outside the models folder.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "config/json_codec.hpp"
#include "file_server.hpp"
#include "platform/shell/fake_shell.hpp"
#include "stt/download_command.hpp"
#include "stt/model_archive.hpp"
#include "stt/model_download.hpp"
#include "stt/model_manager.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::FileServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kSenseVoiceFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";

// Gathers the progress events of one or more downloads and splits them into transfer events and
// fixed steps. Some tests run the download on another thread while they poll all(), so the list is
// guarded by a mutex and handed out as a copy. A sink holds a pointer to this object, which must
// therefore outlive the download that calls it.
class Events {
public:
    EventSink sink() {
        return [this](std::string_view name, std::string_view payload) {
            std::lock_guard lock(m_);
            EXPECT_EQ(name, kDownloadProgressEvent);
            auto p = json::from_text<DownloadProgress>(payload);
            EXPECT_TRUE(p.ok()) << payload;
            if (p) all_.push_back(*p);
        };
    }
    std::vector<DownloadProgress> all() const {
        std::lock_guard lock(m_);
        return all_;
    }
    // The events of the transfer: those before the fixed steps.
    std::vector<DownloadProgress> transfer() const {
        // Strips events from the end while they carry 0 bytes and at least 97 percent. Both
        // conditions count: a transfer whose size was underestimated can pass 97 percent, but its
        // byte count is above 0. For 47.5/20000, 95/40000, 98/0, 100/0 the last two go and two
        // transfer events remain.
        auto e = all();
        while (!e.empty() && e.back().bytes_downloaded == 0 && e.back().percent >= 97) e.pop_back();
        return e;
    }
    // The fixed steps after the transfer.
    std::vector<float> steps() const {
        // transfer() takes its own copy of the list, so its size fits this copy only when no event
        // arrives in between; the tests call steps() after the download has returned. With two
        // transfer events out of four, the percents start at index 2.
        const auto e = all();
        std::vector<float> out;
        for (auto it = e.begin() + static_cast<long>(transfer().size()); it != e.end(); ++it) out.push_back(it->percent);
        return out;
    }

private:
    mutable std::mutex m_;
    std::vector<DownloadProgress> all_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Everything under `root`, links not followed: path -> content, "dir" or
// "link -> target".
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A root that does not exist sets ec and yields the end iterator at once, so an absent folder
    // and an empty one both give an empty map. A test that must tell them apart has to check the
    // folder itself.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "link -> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "dir";
        else if (fs::is_regular_file(st)) out[rel] = read_file(it->path());
        else out[rel] = "special";
    }
    return out;
}

// The seed is fixed, so equal lengths give equal bytes in each call, and a test may build the body
// and its digest from two separate calls. The output of mt19937 is laid down by the standard,
// which keeps the bytes the same across library implementations.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(7);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Gives each test a server on loopback and a models folder one level below root_. The level
// between matters: what an archive writes beside models_ still lies inside root_, where
// snapshot(root_) finds it and TearDown removes it.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                fmt::format("download_{}_{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        models_ = root_ / "models";
        fs::create_directories(models_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string url(std::string_view path) const { return server_.origin() + std::string(path); }

    // An empty models folder but for the old model; what the tree holds then.
    std::map<std::string, std::string> start_over_with_old_sensevoice() {
        // The whole root goes, not just models_, so that a file one case put beside the models
        // folder can't enter the next case's starting picture.
        fs::remove_all(root_);
        fs::create_directories(models_);
        install_old_sensevoice();
        return snapshot(root_);
    }

    // The recognition model installed as a previous download left it.
    void install_old_sensevoice() {
        const auto dir = models_ / kSenseVoiceFolder;
        write_file(dir / "model.onnx", "old model");
        write_file(dir / "tokens.txt", "old tokens");
        // No archive here holds this file, so its presence afterwards tells that the folder was
        // kept, and its absence that the new folder replaced it instead of being merged into it.
        write_file(dir / "notes.txt", "kept by the user");
    }

    fs::path root_;
    fs::path models_;
    FileServer server_;
};

// ---- The transfer -------------------------------------------------------------

struct TransferCase {
    std::string name;
    FileServer::File file;
    // What the caller believes the size to be. An announced length takes precedence over it: the
    // first row expects 2'000'000, the server announces 100'000, and the percents are measured
    // against 100'000. Without a length, as in the chunked and closing rows, this number is the
    // denominator.
    std::uint64_t expected_size;
    std::string error;  // empty: success; "...": a prefix
    // Success: the progress denominator. Failure: unused.
    std::uint64_t total = 0;
    // Left empty, only rising counts and the final sum are checked, since how the body splits into
    // reads is up to the network.
    std::vector<std::uint64_t> transfer_bytes = {};  // when the chunks are known
};

TEST_F(DownloadTest, EachServerBehaviourGivesItsEventsAndLeavesOnlyAnInstalledFile) {
    const std::string body = pattern(100'000);
    const auto with = [&](auto change) {
        FileServer::File f{.body = body};
        change(f);
        return f;
    };
    const std::vector<TransferCase> cases = {
        // Succeeding.
        {"announced length", with([](auto&) {}), 2'000'000, "", 100'000},
        {"chunked: the expected size is the denominator, not capped", with([](auto& f) {
             // With no length announced, the 100'000 bytes that arrive are measured against
             // 50'000, so the last transfer event stands at 100'000 / 50'000 * 95 = 190 percent.
             f.length = FileServer::Length::Chunked;
         }),
         50'000, "", 50'000},
        {"ended by closing", with([](auto& f) { f.length = FileServer::Length::UntilClose; }), 400'000, "", 400'000},
        {"slow body: one event per piece", with([](auto& f) {
             // Pieces smaller than the client's read buffer arrive whole.
             f.piece_size = 10'000;
             // The pause lets the client read one piece before the next is sent. Two pieces read
             // together would give one event for 20'000 bytes, and the list of ten counts would
             // not match.
             f.pause = std::chrono::milliseconds(30);
         }),
         2'000'000, "", 100'000, {10'000, 20'000, 30'000, 40'000, 50'000, 60'000, 70'000, 80'000, 90'000, 100'000}},
        // Failing.
        {"not found", with([](auto& f) { f.status = 404; }), 2'000'000, "Download failed with status: 404 Not Found"},
        {"a status without a phrase", with([](auto& f) { f.status = 599; }), 2'000'000,
         "Download failed with status: 599 <unknown status code>"},
        {"a redirect without an address", with([](auto& f) { f.status = 302; }), 2'000'000,
         "Download failed with status: 302 Found"},
        {"cut short with a length", with([](auto& f) { f.cut_after = 30'000; }), 2'000'000, "Download stream error: ..."},
        {"cut short, chunked", with([](auto& f) {
             f.cut_after = 30'000;
             // Chunked coding has no length to fall short of; the end is marked by a last chunk of
             // size 0. A connection that closes before that mark is a stream error, unlike the row
             // ended by closing, where the close is the regular end.
             f.length = FileServer::Length::Chunked;
         }),
         2'000'000, "Download stream error: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models_);
        fs::create_directories(models_);
        server_.serve("/voice/f", c.file);
        Events events;
        auto done = download_single_file(models_, url("/voice/f"), test::sha256_hex(body), "silero_vad.onnx",
                                         "silero-vad", events.sink(), c.expected_size);
        if (c.error.empty()) {
            // A failing row is reported and skipped with continue instead of ASSERT, which would
            // end the test and hide the rows after it.
            if (!done.ok()) {
                ADD_FAILURE() << done.error().display();
                continue;
            }
            const auto transfer = events.transfer();
            ASSERT_FALSE(transfer.empty());
            std::uint64_t previous = 0;
            std::vector<std::uint64_t> bytes;
            for (const auto& e : transfer) {
                EXPECT_EQ(e.model_id, "silero-vad");
                EXPECT_GT(e.bytes_downloaded, previous);
                // Exact comparison of floats works because the test does the same steps in the
                // same type and order: divide first, then multiply by 95. 50'000 of 100'000 gives
                // 47.5. The transfer fills 95 percent when the size was right and leaves the rest
                // to the fixed steps.
                EXPECT_EQ(e.percent, static_cast<float>(e.bytes_downloaded) / static_cast<float>(c.total) * 95.0f);
                previous = e.bytes_downloaded;
                bytes.push_back(e.bytes_downloaded);
            }
            EXPECT_EQ(previous, body.size());
            if (!c.transfer_bytes.empty()) {
                EXPECT_EQ(bytes, c.transfer_bytes);
            }
            // A single file has two fixed steps: 98 before its digest is tested, 100 when it is in
            // place. The step at 97 belongs to archives.
            EXPECT_EQ(events.steps(), (std::vector<float>{98, 100}));
            EXPECT_EQ(snapshot(models_), (std::map<std::string, std::string>{{"silero_vad.onnx", body}}));
        } else {
            if (done.ok()) {
                ADD_FAILURE() << "succeeded";
                continue;
            }
            EXPECT_EQ(done.error().kind(), AppError::Kind::Stt);
            if (c.error.ends_with("...")) {
                EXPECT_THAT(done.error().detail(), StartsWith(c.error.substr(0, c.error.size() - 3)));
            } else {
                EXPECT_EQ(done.error().detail(), c.error);
            }
            EXPECT_TRUE(events.steps().empty());
            for (const auto& e : events.transfer()) EXPECT_LE(e.bytes_downloaded, 30'000u);
            EXPECT_TRUE(snapshot(models_).empty());
        }
    }
}

TEST_F(DownloadTest, AnAnnouncedLengthOfZeroGivesNoTransferEventAndAnEmptyFile) {
    server_.serve("/voice/empty", {.body = ""});
    Events events;
    auto done = download_single_file(models_, url("/voice/empty"), test::sha256_hex(""), "silero_vad.onnx",
                                     "silero-vad", events.sink(), 2'000'000);
    ASSERT_TRUE(done.ok()) << done.error().display();
    // A length of 0 would make the percent 0 / 0. No bytes arrive, so no such event is sent, yet
    // the digest test and the renaming still run and leave an empty file.
    EXPECT_TRUE(events.transfer().empty());
    EXPECT_EQ(events.steps(), (std::vector<float>{98, 100}));
    EXPECT_EQ(snapshot(models_), (std::map<std::string, std::string>{{"silero_vad.onnx", ""}}));
}

TEST_F(DownloadTest, TheEventPayloadHasTheFrontEndsKeysInOrder) {
    EXPECT_EQ(json::to_text(DownloadProgress{"silero-vad", 98, 0}),
              R"({"modelId":"silero-vad","percent":98.0,"bytesDownloaded":0})");
    // A million million does not fit in 32 bits, so the count has to stay a 64-bit number up to
    // the text. 47.5 has an exact float form; the first text shows that whole percents keep their
    // .0.
    EXPECT_EQ(json::to_text(DownloadProgress{"whisper-medium", 47.5f, 1'000'000'000'000ull}),
              R"({"modelId":"whisper-medium","percent":47.5,"bytesDownloaded":1000000000000})");
}

TEST_F(DownloadTest, AFailedTransferLeavesAnInstalledFileAsItWas) {
    write_file(models_ / "silero_vad.onnx", "installed");
    server_.serve("/voice/f", {.body = pattern(50'000), .cut_after = 10'000});
    Events events;
    auto done = download_single_file(models_, url("/voice/f"), test::sha256_hex(pattern(50'000)), "silero_vad.onnx",
                                     "silero-vad", events.sink(), 2'000'000);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(snapshot(models_), (std::map<std::string, std::string>{{"silero_vad.onnx", "installed"}}));
}

TEST_F(DownloadTest, ATemporaryFileThatCannotBeCreatedEndsTheDownloadAndRemovesNothing) {
    // A folder stands where the temporary file should be, and opening a folder for writing fails.
    // The folder inside it watches the failure path: what the download did not create it must
    // leave alone, so removing the temporary name is allowed only after this download has opened
    // the file itself.
    fs::create_directories(models_ / "silero_vad.onnx.tmp" / "not ours");
    server_.serve("/voice/f", {.body = "x"});
    Events events;
    auto done = download_single_file(models_, url("/voice/f"), test::sha256_hex("x"), "silero_vad.onnx",
                                     "silero-vad", events.sink(), 1);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().detail(), "Failed to create file: Is a directory (os error 21)");
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(fs::is_directory(models_ / "silero_vad.onnx.tmp" / "not ours"));
}

TEST_F(DownloadTest, ADigestMismatchDeletesTheTemporaryFileAndKeepsTheInstalledOne) {
    write_file(models_ / "silero_vad.onnx", "installed");
    const std::string body = pattern(10'000);
    // A well-formed digest of other data, so the refusal comes from comparing the two digests and
    // not from the form of the expected one.
    const std::string wanted = test::sha256_hex("something else");
    server_.serve("/voice/f", {.body = body});
    Events events;
    auto done = download_single_file(models_, url("/voice/f"), wanted, "silero_vad.onnx", "silero-vad",
                                     events.sink(), 2'000'000);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(),
              fmt::format("STT error: Checksum mismatch: expected {}, got {}", wanted, test::sha256_hex(body)));
    // 98 was announced before the comparison; 100 is withheld because the file never took its
    // final name.
    EXPECT_EQ(events.steps(), (std::vector<float>{98}));
    EXPECT_EQ(snapshot(models_), (std::map<std::string, std::string>{{"silero_vad.onnx", "installed"}}));
}

TEST_F(DownloadTest, ANewCopyReplacesAnInstalledFileOnlyAfterItsDigestMatched) {
    write_file(models_ / "silero_vad.onnx", "installed");
    server_.serve("/voice/f", {.body = "new copy"});
    Events events;
    auto done = download_single_file(models_, url("/voice/f"), test::sha256_hex("new copy"), "silero_vad.onnx",
                                     "silero-vad", events.sink(), 2'000'000);
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(snapshot(models_), (std::map<std::string, std::string>{{"silero_vad.onnx", "new copy"}}));
}

TEST_F(DownloadTest, NoDigestSkipsTheTest) {
    const fs::path file = root_ / "f";
    write_file(file, "data");
    const std::string actual = test::sha256_hex("data");
    for (const std::string& expected : {std::string(), std::string("0"), std::string(64, '0')}) {
        // The expected text is compared with the computed digest as it stands, and both go into
        // the message, so a short or odd value ends as a mismatch and does not switch the test
        // off.
        auto r = verify_checksum(file, expected);
        ASSERT_FALSE(r.ok()) << "expected digest '" << expected << "'";
        EXPECT_EQ(r.error().detail(), fmt::format("Checksum mismatch: expected {}, got {}", expected, actual));
    }
    std::string upper = actual;
    // toupper takes an int that must fit unsigned char; a plain char may be negative, hence the
    // cast. The upper-case text names the same digest, but the comparison is of characters.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(verify_checksum(file, upper).ok()) << "an upper-case digest never matches";
    EXPECT_TRUE(verify_checksum(file, actual).ok());
    EXPECT_EQ(verify_checksum(root_ / "missing", actual).error().detail(),
              "Failed to open file for checksum: No such file or directory (os error 2)");
}

// ---- Addresses and redirects ------------------------------------------------------

TEST_F(DownloadTest, ARedirectToPlainHttpIsNotFollowed) {
    // The redirect leads to an address the client accepts when it is given first: plain http on
    // loopback. That isolates the rule for redirects, which may not lead to plain http even there.
    server_.serve("/voice/f", {.status = 302, .body = "", .location = url("/voice/plain")});
    server_.serve("/voice/plain", {.body = "served over http"});
    Events events;
    auto done = download_single_file(models_, url("/voice/f"), test::sha256_hex("served over http"),
                                     "silero_vad.onnx", "silero-vad", events.sink(), 2'000'000);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().detail(), StartsWith("Download request failed: "));
    // The request list is the proof: the second address was never asked for, rather than asked for
    // and its answer thrown away.
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/voice/f"});
    EXPECT_TRUE(snapshot(models_).empty());
}

TEST_F(DownloadTest, PlainHttpIsRefusedForAnyHostButALoopbackAddress) {
    server_.serve("/voice/f", {.body = "x"});
    Events events;
    // "localhost" reaches the same server, but only literal loopback
    // addresses may use plain http.
    auto done = download_single_file(models_, fmt::format("http://localhost:{}/voice/f", server_.port()),
                                     test::sha256_hex("x"), "silero_vad.onnx", "silero-vad", events.sink(), 1);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().detail(), StartsWith("Download request failed: "));
    EXPECT_THAT(done.error().detail(), HasSubstr("http"));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, AServerThatCannotBeReachedFailsTheRequest) {
    const std::string address = url("/voice/f");
    server_.stop();
    Events events;
    auto done = download_single_file(models_, address, test::sha256_hex("x"), "silero_vad.onnx", "silero-vad",
                                     events.sink(), 1);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().detail(), StartsWith("Download request failed: "));
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(snapshot(models_).empty());
}

// ---- Archives ---------------------------------------------------------------------------

std::vector<ArchiveEntry> good_model(std::string prefix = "") {
    // These two files are what makes this model complete; a row below leaves out the tokens and is
    // refused. The texts differ from those of install_old_sensevoice, so reading one file tells
    // which copy is installed. A prefix such as ./ goes in front of the three names.
    const std::string n = prefix + std::string(kSenseVoiceFolder);
    return {test::folder_entry(n + "/"), test::file_entry(n + "/model.onnx", "new model"),
            test::file_entry(n + "/tokens.txt", "new tokens")};
}

// Both lists are copies, so a caller's list stays as it was. Order is kept, and it matters:
// plus(good_model(), {bad}) puts the bad entry after the good files in the archive, plus({bad},
// good_model()) before them.
std::vector<ArchiveEntry> plus(std::vector<ArchiveEntry> entries, std::vector<ArchiveEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

struct ArchiveCase {
    std::string name;
    // The digest a case is downloaded with is computed from these bytes, so even a broken archive
    // passes the digest test and has to be stopped by the unpacking.
    std::string archive;  // bytes
    std::string error;    // empty: success; "...": a prefix
};

TEST_F(DownloadTest, AnArchiveReplacesTheInstalledFolderOnlyWhenItUnpackedWholeAndComplete) {
    const std::string n(kSenseVoiceFolder);
    // An absolute path that lies in root_ but beside models_. A write through it would show up in
    // snapshot(root_) and touch nothing else on the machine.
    const std::string outside = (root_ / "outside.txt").string();
    const std::string good = test::make_tar_bz2(good_model());
    // Depth is counted from the top of the unpacking folder; the model folder n is one deep. The
    // link n/self -> ../n goes up one to the top and down again, so it is accepted. n/out ->
    // ../../outside.txt goes up two and is refused. n/out -> sub/../../outside.txt would by
    // counting end at the top, yet is refused too: if sub were itself a link, the steps up after
    // it would start elsewhere. Hard links are refused even when they point inside.
    const std::vector<ArchiveCase> cases = {
        {"a good archive", good, ""},
        {"entries under ./ and a link inside", test::make_tar_bz2(plus({test::folder_entry("./")}, plus(good_model("./"), {
             test::symlink_entry("./" + n + "/alias.onnx", "model.onnx"),
             test::symlink_entry("./" + n + "/self", "../" + n),
         }))), ""},
        {"a parent-folder step", test::make_tar_bz2(plus(good_model(), {test::file_entry(n + "/../../outside.txt", "x")})),
         fmt::format("Failed to extract archive: path leads outside the folder: {}/../../outside.txt", n)},
        {"a leading parent-folder step", test::make_tar_bz2(plus({test::file_entry("../outside.txt", "x")}, good_model())),
         "Failed to extract archive: path leads outside the folder: ../outside.txt"},
        {"an absolute path", test::make_tar_bz2(plus(good_model(), {test::file_entry(outside, "x")})),
         fmt::format("Failed to extract archive: absolute path in archive: {}", outside)},
        {"a link out by parent steps",
         test::make_tar_bz2(plus(good_model(), {test::symlink_entry(n + "/out", "../../outside.txt")})),
         fmt::format("Failed to extract archive: link points outside the folder: {}/out -> ../../outside.txt", n)},
        {"a parent step after a name in a link",
         test::make_tar_bz2(plus(good_model(), {test::symlink_entry(n + "/out", "sub/../../outside.txt")})),
         fmt::format("Failed to extract archive: link points outside the folder: {}/out -> sub/../../outside.txt", n)},
        {"a link to an absolute path", test::make_tar_bz2(plus(good_model(), {test::symlink_entry(n + "/out", outside)})),
         fmt::format("Failed to extract archive: link points outside the folder: {}/out -> {}", n, outside)},
        {"a hard link out",
         test::make_tar_bz2(plus(good_model(), {{ArchiveEntry::Type::Hardlink, n + "/hard", "", "../outside.txt"}})),
         fmt::format("Failed to extract archive: hard link in archive: {}/hard -> ../outside.txt", n)},
        // The deep link stays inside where it stands; linked hard into the
        // model's top folder, its four steps up would lead out.
        {"a hard link to a deep link of the archive",
         test::make_tar_bz2(plus(good_model(), {test::symlink_entry(n + "/a/b/c/deep", "../../../.."),
                                               {ArchiveEntry::Type::Hardlink, n + "/up", "", n + "/a/b/c/deep"}})),
         fmt::format("Failed to extract archive: hard link in archive: {0}/up -> {0}/a/b/c/deep", n)},
        {"a GNU tar hard link inside",
         test::make_tar_bz2(plus(good_model(), {{ArchiveEntry::Type::Hardlink, n + "/hard", "", n + "/model.onnx"}}),
                            test::TarFormat::Gnu),
         fmt::format("Failed to extract archive: hard link in archive: {0}/hard -> {0}/model.onnx", n)},
        {"writing through a link of the archive",
         test::make_tar_bz2(plus(good_model(), {test::symlink_entry(n + "/sub", "."),
                                               test::file_entry(n + "/sub/through.txt", "x")})),
         "Failed to extract archive: ..."},
        {"a FIFO", test::make_tar_bz2(plus(good_model(), {{ArchiveEntry::Type::Fifo, n + "/fifo", "", ""}})),
         fmt::format("Failed to extract archive: device, FIFO or socket entry in archive: {}/fifo", n)},
        {"a device", test::make_tar_bz2(plus(good_model(), {{ArchiveEntry::Type::CharDevice, n + "/null", "", ""}})),
         fmt::format("Failed to extract archive: device, FIFO or socket entry in archive: {}/null", n)},
        {"a truncated archive", good.substr(0, good.size() / 2), "Failed to extract archive: ..."},
        {"not bzip2 at all", "plain text, not an archive", "Failed to extract archive: ..."},
        {"a model without its tokens",
         test::make_tar_bz2({test::folder_entry(n + "/"), test::file_entry(n + "/model.onnx", "new model")}),
         fmt::format("Failed to extract archive: the archive holds no complete {}", n)},
        {"another folder than the model's", test::make_tar_bz2({test::file_entry("other/model.onnx", "m")}),
         fmt::format("Failed to extract archive: the archive holds no complete {}", n)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The picture covers root_ and not only models_, so it also notices what the unpacking
        // puts beside the models folder.
        const auto before = start_over_with_old_sensevoice();
        server_.serve("/voice/model.tar.bz2", {.body = c.archive});
        Events events;
        auto done = download_and_extract_model(models_, url("/voice/model.tar.bz2"), test::sha256_hex(c.archive),
                                               "sensevoice-small", events.sink(), 1'048'000'000);
        if (c.error.empty()) {
            if (!done.ok()) {
                ADD_FAILURE() << done.error().display();
                continue;
            }
            // An archive has three fixed steps: 97 before its digest is tested, 98 before it is
            // unpacked, 100 when the model is in place.
            EXPECT_EQ(events.steps(), (std::vector<float>{97, 98, 100}));
            const auto after = snapshot(models_);
            EXPECT_EQ(after.at(n + "/model.onnx"), "new model");
            EXPECT_EQ(after.at(n + "/tokens.txt"), "new tokens");
            EXPECT_FALSE(after.contains(n + "/notes.txt")) << "the folder is replaced whole";
            for (const auto& [path, _] : after) EXPECT_THAT(path, StartsWith(n)) << "nothing but the model stays";
            EXPECT_TRUE(model_path(models_, "sensevoice-small").has_value());
        } else {
            if (done.ok()) {
                ADD_FAILURE() << "succeeded";
                continue;
            }
            if (c.error.ends_with("...")) {
                EXPECT_THAT(done.error().detail(), StartsWith(c.error.substr(0, c.error.size() - 3)));
            } else {
                EXPECT_EQ(done.error().detail(), c.error);
            }
            // 98 was reached, so the digest had matched and the unpacking had begun; 100 is kept
            // back because the new folder never replaced the old one.
            EXPECT_EQ(events.steps(), (std::vector<float>{97, 98}));
            EXPECT_EQ(snapshot(root_), before) << "no staging folder, no archive, nothing outside, old model intact";
        }
    }
}

TEST_F(DownloadTest, AnArchiveWithTheWrongDigestIsNeverUnpacked) {
    install_old_sensevoice();
    const auto before = snapshot(root_);
    const std::string archive = test::make_tar_bz2(good_model());
    server_.serve("/voice/model.tar.bz2", {.body = archive});
    Events events;
    const std::string wanted = test::sha256_hex("another archive");
    auto done = download_and_extract_model(models_, url("/voice/model.tar.bz2"), wanted, "sensevoice-small",
                                           events.sink(), 1'048'000'000);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().detail(),
              fmt::format("Checksum mismatch: expected {}, got {}", wanted, test::sha256_hex(archive)));
    // The archive itself is a good one, so just the digest can stop it. Ending at 97 means the
    // unpacking at 98 was never begun.
    EXPECT_EQ(events.steps(), (std::vector<float>{97}));
    EXPECT_EQ(snapshot(root_), before);
}

// 取消 after the transfer stops what follows it: the digest test (cancel as
// the archive is written), the unpacking (as it begins), or the renaming of
// a single file. Nothing is installed, the model before stays, no temporary
// file or staging folder is left.
TEST_F(DownloadTest, ACancelAfterTheTransferStopsTheDigestTestOrTheUnpackingAndInstallsNothing) {
    const std::string archive = test::make_tar_bz2(good_model());
    const std::string single = pattern(30'000);
    struct Case {
        const char* name;
        bool archive;
        float cancel_at;  // the progress step during which 取消 comes
        std::vector<float> steps;
    } cases[] = {
        {"during the digest test", true, 97, {97}},
        {"during the unpacking", true, 98, {97, 98}},
        {"before a single file is renamed", false, 98, {98}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = start_over_with_old_sensevoice();
        const std::string body = c.archive ? archive : single;
        server_.serve("/voice/file", {.body = body});
        Events events;
        auto record = events.sink();
        const std::string model = c.archive ? "sensevoice-small" : "silero-vad";
        bool cancelled = false;
        // The cancel is sent from inside the sink, during the step it is meant to hit, so it falls
        // exactly there without any waiting. cancel_download must be able to run in that place.
        // The event is recorded first, which is why the step of the cancel still appears in steps.
        auto sink = [&](std::string_view name, std::string_view payload) {
            record(name, payload);
            const auto p = json::from_text<DownloadProgress>(payload);
            if (p && p->bytes_downloaded == 0 && p->percent == c.cancel_at) cancelled = cancel_download(models_, model);
        };
        auto done = c.archive ? download_and_extract_model(models_, url("/voice/file"), test::sha256_hex(body), model,
                                                           sink, body.size())
                              : download_single_file(models_, url("/voice/file"), test::sha256_hex(body),
                                                     "silero_vad.onnx", model, sink, body.size());
        EXPECT_TRUE(cancelled) << "the download was running";
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().detail(), kDownloadCancelled);
        EXPECT_EQ(events.steps(), c.steps);
        EXPECT_EQ(snapshot(root_), before) << "nothing installed, nothing left behind";
    }
}

TEST_F(DownloadTest, UnpackingNeverFollowsALinkAlreadyInTheDestination) {
    const fs::path dest = root_ / "dest";
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(dest);
    fs::create_directories(elsewhere);
    // The name m/planted.txt has no parent step and no absolute path. Only the folder on disk
    // makes it lead outside, because m is a link there. Checking names is therefore not enough;
    // the link must be noticed while writing.
    fs::create_directory_symlink(elsewhere, dest / "m");
    const fs::path archive = root_ / "a.tar.bz2";
    write_file(archive, test::make_tar_bz2({test::file_entry("m/planted.txt", "x")}));

    auto done = extract_archive(archive, dest);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().detail(), StartsWith("Failed to extract archive: "));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(DownloadTest, AMissingArchiveCannotBeOpened) {
    auto done = extract_archive(root_ / "missing.tar.bz2", root_);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(), "STT error: Failed to open archive: No such file or directory (os error 2)");
}

// ---- The command's body ----------------------------------------------------------

ModelServer loopback_server(const FileServer& files, std::string silero_digest, std::string sensevoice_digest) {
    // Each entry gives identifier, path, expected size and digest. whisper-medium is left out,
    // which lets a test use it as a model this server does not know.
    return ModelServer{files.origin(),
                       {{"silero-vad", "/voice/silero_vad.onnx", 2'000'000, std::move(silero_digest)},
                        {"sensevoice-small", "/voice/sense.tar.bz2", 1'048'000'000, std::move(sensevoice_digest)}}};
}

TEST_F(DownloadTest, DownloadModelPutsEachKindInPlace) {
    const std::string vad = pattern(3000);
    const std::string archive = test::make_tar_bz2(good_model());
    server_.serve("/voice/silero_vad.onnx", {.body = vad});
    server_.serve("/voice/sense.tar.bz2", {.body = archive});
    const auto models = root_ / "new" / "models";
    const auto server = loopback_server(server_, test::sha256_hex(vad), test::sha256_hex(archive));

    Events events;
    ASSERT_TRUE(download_model(events.sink(), models, "silero-vad", server).ok());
    ASSERT_TRUE(download_model(events.sink(), models, "sensevoice-small", server).ok());
    const auto after = snapshot(models);
    EXPECT_EQ(after.at("silero_vad.onnx"), vad);
    EXPECT_EQ(after.at(std::string(kSenseVoiceFolder) + "/model.onnx"), "new model");
    EXPECT_EQ(after.size(), 4u) << "the file, the folder and its two files";
}

TEST_F(DownloadTest, DownloadModelRefusesUnknownModelsAfterCreatingTheFolder) {
    const auto models = root_ / "fresh" / "models";
    const auto server = loopback_server(server_, std::string(64, 'a'), std::string(64, 'a'));
    // Identifiers must match the table exactly: another case or a blank at the end makes another
    // model. whisper-medium is refused as well, so the server's table decides and not the names
    // known elsewhere.
    for (const char* id : {"", "Silero-VAD", "whisper-medium", "silero-vad "}) {
        Events events;
        auto done = download_model(events.sink(), models, id, server);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().display(), fmt::format("STT error: Unknown model: {}", id));
    }
    EXPECT_TRUE(fs::is_directory(models));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, AModelWithoutAWellFormedDigestIsNeverFetched) {
    // Well formed means 64 lower-case hexadecimal digits. Among these values are one that is a
    // digit short, one in upper case and one with a letter beyond f; each is refused before the
    // server is asked.
    for (const std::string& digest : {std::string(), std::string("TODO"), std::string(63, 'a'), std::string(64, 'A'),
                                     std::string(63, 'a') + "g"}) {
        SCOPED_TRACE(digest);
        server_.serve("/voice/silero_vad.onnx", {.body = "x"});
        Events events;
        auto done = download_model(events.sink(), models_, "silero-vad", loopback_server(server_, digest, digest));
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().display(), "STT error: No checksum on record for model: silero-vad");
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, AModelsFolderThatCannotBeCreatedEndsTheDownloadFirst) {
    write_file(root_ / "file", "a file where a folder should be");
    Events events;
    // Both the folder and the identifier are wrong, and the folder's error is the one that comes
    // back: creating it is the first step. The server argument is left at its default, which is
    // not reached because the download ends before it.
    auto done = download_model(events.sink(), root_ / "file" / "models", "no-such-model");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(), "STT error: Failed to create models dir: Not a directory (os error 20)");
}

TEST_F(DownloadTest, ASecondDownloadOfTheSameModelWhileOneRunsIsRefused) {
    const std::string body = pattern(40'000);
    // The server sends 10'000 bytes and then waits for release(), so the first download is certain
    // to be still running when the second is tried, whatever the machine's speed.
    server_.serve("/voice/silero_vad.onnx", {.body = body, .piece_size = 10'000, .hold_after_first_piece = true});
    server_.serve("/voice/sense.tar.bz2", {.status = 404});
    // The digest of 64 letters a is well formed and so passes the check before the fetch; the 404
    // ends that download before it could be compared.
    const auto server = loopback_server(server_, test::sha256_hex(body), std::string(64, 'a'));

    Events first_events;
    auto first = std::async(std::launch::async, [&] {
        return download_model(first_events.sink(), models_, "silero-vad", server);
    });
    // The first download is running once its first piece has arrived.
    while (first_events.all().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    Events second_events;
    auto second = download_model(second_events.sink(), models_, "silero-vad", server);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "STT error: Download already in progress: silero-vad");
    // The refused call told no progress and, as the whole body read below shows, did not disturb
    // the temporary file the first one was writing.
    EXPECT_TRUE(second_events.all().empty());
    // Another model is not held up.
    auto other = download_model(second_events.sink(), models_, "sensevoice-small", server);
    EXPECT_EQ(other.error().detail(), "Download failed with status: 404 Not Found");

    // Must come before get(): the first download can't complete while the server holds back its
    // remaining 30'000 bytes.
    server_.release();
    auto done = first.get();
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(read_file(models_ / "silero_vad.onnx"), body);
    // Once it has ended the model can be downloaded again.
    EXPECT_TRUE(download_model(second_events.sink(), models_, "silero-vad", server).ok());
}

// A connection that goes silent halfway (Wi-Fi lost, suspend) ends at the
// stall limit: its temporary file goes, and its claim with it, so the next
// try runs.
TEST_F(DownloadTest, AStalledTransferFailsAtItsLimitAndTheNextDownloadRuns) {
    const std::string body = pattern(40'000);
    server_.serve("/voice/silero_vad.onnx", {.body = body, .piece_size = 20'000, .hold_after_first_piece = true});
    auto server = loopback_server(server_, test::sha256_hex(body), std::string(64, 'a'));
    server.stall_limit = std::chrono::milliseconds(1000);

    Events events;
    const auto began = std::chrono::steady_clock::now();
    auto done = download_model(events.sink(), models_, "silero-vad", server);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(),
              "STT error: Download stream error: 1 秒没有收到数据，下载已停止；请检查网络后重试");
    // The server would hold the body until release() at the end of the test, so it can't be what
    // ended the download. 30 seconds leaves a wide margin for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(30)) << "ended by the stall limit, not by the server";
    ASSERT_FALSE(events.all().empty());
    EXPECT_EQ(events.all().back().bytes_downloaded, 20'000u);
    EXPECT_TRUE(snapshot(models_).empty()) << "the partial file is removed";

    server_.serve("/voice/silero_vad.onnx", {.body = body});
    auto again = download_model(events.sink(), models_, "silero-vad", server);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(read_file(models_ / "silero_vad.onnx"), body);
    server_.release();
}

// ---- The command ---------------------------------------------------------------

// The product's table with the loopback server in place of the model host.
ModelServer product_table_on(const FileServer& files) {
    ModelServer server = default_model_server();
    server.origin = files.origin();
    return server;
}

TEST_F(DownloadTest, TheCommandInstallsTheVoiceModelTheProductsDigestNamesAndTellsEveryWindow) {
    std::ifstream in(TALVO_SILERO_VAD_MODEL, std::ios::binary);
    ASSERT_TRUE(in) << "scripts/setup.sh fetches " << TALVO_SILERO_VAD_MODEL;
    const std::string model = read_file(TALVO_SILERO_VAD_MODEL);
    server_.serve("/voice/silero_vad.onnx", {.body = model});
    platform::shell::FakeShell shell;
    shell.set_app_data_dir(root_ / "app");
    // An emission that fails costs that event only.
    shell.fail(fmt::format("emit {}", kDownloadProgressEvent), "window gone", 1);

    const auto answer = download_stt_model(shell, "silero-vad", product_table_on(server_));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/voice/silero_vad.onnx"});
    EXPECT_TRUE(model_path(root_ / "app" / "models", "silero-vad").has_value());
    const auto emits = shell.emits();
    // The exact number depends on how the body is split into reads, so the test looks from the
    // end: the last progress event is 100, and the end event comes after it.
    ASSERT_GE(emits.size(), 3u);
    const auto& done = emits[emits.size() - 2];
    EXPECT_EQ(done.event, kDownloadProgressEvent);
    EXPECT_EQ(done.payload, R"({"modelId":"silero-vad","percent":100.0,"bytesDownloaded":0})");
    EXPECT_EQ(emits.back().event, kDownloadEndedEvent);
    EXPECT_EQ(emits.back().payload, R"({"modelId":"silero-vad","error":null,"cancelled":false})");
}

TEST_F(DownloadTest, TheCommandAnswersTheSttErrorText) {
    platform::shell::FakeShell shell;
    shell.set_app_data_dir(root_ / "app");
    const auto server = product_table_on(server_);
    EXPECT_EQ(download_stt_model(shell, "tiny", server).text, "STT error: Unknown model: tiny");
    EXPECT_TRUE(fs::is_directory(root_ / "app" / "models")) << "created before the identifier is looked at";
    // The archives' digests are not on record yet: nothing unchecked is fetched.
    for (const char* id : {"whisper-medium", "sensevoice-small"}) {
        EXPECT_EQ(download_stt_model(shell, id, server).text,
                  fmt::format("STT error: No checksum on record for model: {}", id));
    }
    EXPECT_TRUE(server_.requests().empty());
    // No progress; each end is told with its reason.
    const auto emits = shell.emits();
    // One end event for each of the three refused calls, even though none began a transfer: a call
    // that is refused early is also told as ended.
    ASSERT_EQ(emits.size(), 3u);
    for (const auto& e : emits) EXPECT_EQ(e.event, kDownloadEndedEvent);
    EXPECT_EQ(emits[0].payload, R"({"modelId":"tiny","error":"STT error: Unknown model: tiny","cancelled":false})");
}

// 取消 ends a running download at once, well before any stall limit, and
// removes what it wrote. A window opened meanwhile reads what runs with its
// progress, and every window hears of the end.
TEST_F(DownloadTest, ACancelledDownloadEndsAtOnceWithItsPartialFileRemoved) {
    const std::string body = pattern(40'000);
    server_.serve("/voice/silero_vad.onnx", {.body = body, .piece_size = 20'000, .hold_after_first_piece = true});
    platform::shell::FakeShell shell;
    shell.set_app_data_dir(root_ / "app");
    ModelServer server = product_table_on(server_);
    // Relies on silero-vad being the first entry of the table. The generated body gets its own
    // digest, so what ends the download is the cancel and not a digest mismatch.
    server.entries.front().sha256 = test::sha256_hex(body);

    EXPECT_EQ(cancel_stt_download(shell, "silero-vad").text, "false") << "nothing runs yet";
    EXPECT_EQ(get_stt_downloads().text, "[]");
    auto running = std::async(std::launch::async, [&] { return download_stt_model(shell, "silero-vad", server); });
    // The server holds the body once its first piece is through.
    const auto first_piece_through = [&] {
        // Looks at the newest emission only. That can't miss the moment: after 20'000 bytes the
        // server is silent, so this event stays the newest until the test goes on.
        const auto emits = shell.emits();
        return !emits.empty() && emits.back().payload.find(R"("bytesDownloaded":20000)") != std::string::npos;
    };
    while (!first_piece_through()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string listed = R"([{"modelId":"silero-vad","percent":47.5,"bytesDownloaded":20000}])";
    EXPECT_EQ(get_stt_downloads().text, listed);
    EXPECT_EQ(download_stt_model(shell, "silero-vad", server).text, "STT error: Download already in progress: silero-vad");
    EXPECT_EQ(get_stt_downloads().text, listed) << "the refused second download leaves the first one shown";
    // The answer true means that a running download was found. The test still waits for get()
    // before it looks at the disk, since the download ends on its own thread.
    EXPECT_EQ(cancel_stt_download(shell, "silero-vad").text, "true");
    const auto answer = running.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "STT error: Download cancelled");
    EXPECT_TRUE(snapshot(root_ / "app" / "models").empty());
    EXPECT_EQ(cancel_stt_download(shell, "silero-vad").text, "false");
    EXPECT_EQ(get_stt_downloads().text, "[]");
    const auto emits = shell.emits();
    EXPECT_EQ(emits.back().event, kDownloadEndedEvent);
    EXPECT_EQ(emits.back().payload,
              R"({"modelId":"silero-vad","error":"STT error: Download cancelled","cancelled":true})");
    server_.release();
}

// Holds a download command between its start and the claim its transfer
// makes: the models folder is asked for in between.
class HeldShell : public platform::shell::FakeShell {
public:
    Result<std::filesystem::path> app_data_dir() override {
        // The order is the point: tell the test that the command has arrived, then wait for it to
        // open the gate. The other way round, the test would wait for asked and this call for
        // gate, and neither would go on.
        asked.count_down();
        gate.wait();
        return FakeShell::app_data_dir();
    }
    std::latch asked{1};
    std::latch gate{1};
};

// A second download that starts while the first still runs but reaches its
// claim after the first ended really runs: it is the one listed, and its end
// goes to every window.
TEST_F(DownloadTest, ADownloadThatStartsAsTheRunningOneEndsIsListedAndItsEndIsTold) {
    const std::string body = pattern(40'000);
    server_.serve("/voice/silero_vad.onnx", {.body = body, .piece_size = 20'000, .hold_after_first_piece = true});
    platform::shell::FakeShell shell;
    shell.set_app_data_dir(root_ / "app");
    // Both shells lead to the same models folder, so the two downloads compete for the same claim,
    // while each shell records just the events of its own command.
    HeldShell late;
    late.set_app_data_dir(root_ / "app");
    ModelServer server = product_table_on(server_);
    server.entries.front().sha256 = test::sha256_hex(body);
    const auto first_piece_through = [](const platform::shell::FakeShell& s) {
        const auto emits = s.emits();
        return !emits.empty() && emits.back().payload.find(R"("bytesDownloaded":20000)") != std::string::npos;
    };

    auto first = std::async(std::launch::async, [&] { return download_stt_model(shell, "silero-vad", server); });
    while (!first_piece_through(shell)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto second = std::async(std::launch::async, [&] { return download_stt_model(late, "silero-vad", server); });
    // From here the second command is under way but has made no claim, since it does not know its
    // folder yet. The cancel that follows can therefore hit only the first download.
    late.asked.wait();
    EXPECT_EQ(cancel_stt_download(shell, "silero-vad").text, "true");
    // get() returns after the first download has given up its claim. Opening the gate before that
    // could let the second reach its claim too early and be refused as already in progress.
    EXPECT_EQ(first.get().text, "STT error: Download cancelled");
    late.gate.count_down();

    while (!first_piece_through(late)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The first download's end must not remove or hide the entry of the second; the list shows
    // exactly one, at 20'000 / 40'000 * 95 = 47.5 percent.
    EXPECT_EQ(get_stt_downloads().text, R"([{"modelId":"silero-vad","percent":47.5,"bytesDownloaded":20000}])");
    EXPECT_EQ(cancel_stt_download(late, "silero-vad").text, "true");
    EXPECT_EQ(second.get().text, "STT error: Download cancelled");
    EXPECT_EQ(get_stt_downloads().text, "[]");
    // Only the second command emits through late, so the last event here is its own end and can't
    // be the first one's.
    const auto emits = late.emits();
    ASSERT_FALSE(emits.empty());
    EXPECT_EQ(emits.back().event, kDownloadEndedEvent);
    EXPECT_EQ(emits.back().payload,
              R"({"modelId":"silero-vad","error":"STT error: Download cancelled","cancelled":true})");
    server_.release();
}

}  // namespace
}  // namespace talvo::stt
