// Installing and removing the managed copy of Feishu's tool against mirrors
// on loopback that serve archives made by libarchive's writer: the mirror
// walk, the digest, the archive's layouts, the executable written whole,
// one install at a time, and the user's path.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "archive_fixtures.hpp"
#include "base/logging.hpp"
#include "feishu/install.hpp"
#include "file_server.hpp"
#include "platform/user_path/fake_user_path.hpp"
#include "runtime/runtime.hpp"

namespace talvo::feishu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::user_path::FakeUserPath;
using test::FileServer;

const std::string kTool = "#!/bin/sh\necho 'lark-cli version 1.0.26'\n";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> logged(const log::ScopedCapture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level && r.target == "talvo_lib::feishu::installer") out.push_back(r.message);
    }
    return out;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "talvo-install-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root());
        source_.version = "1.0.26";
        source_.os = "linux";
        source_.arch = "amd64";
        source_.extension = "zip";
        source_.mirrors = {server_.origin() + "/a/v{version}/{archive}", server_.origin() + "/b/v{version}/{archive}"};
        source_.request_limit = 5s;
        use_archive(test::make_zip({test::file_entry("lark-cli", kTool)}));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path root() const { return dir_ / "app"; }
    fs::path target() const { return root() / "bin" / "lark-cli"; }
    std::string path_a() const { return "/a/v1.0.26/lark-cli-1.0.26-linux-amd64.zip"; }
    std::string path_b() const { return "/b/v1.0.26/lark-cli-1.0.26-linux-amd64.zip"; }
    std::string url_a() const { return server_.origin() + path_a(); }
    std::string url_b() const { return server_.origin() + path_b(); }

    // The archive the mirrors serve and the digest on record.
    void use_archive(std::string bytes) {
        archive_ = std::move(bytes);
        source_.sha256 = test::sha256_hex(archive_);
    }
    FileServer::File archive_file() const { return FileServer::File{.body = archive_}; }

    Result<void> install() {
        return install_lark_cli(source_, root(), user_path_, [this](std::string_view stage) {
            std::lock_guard lock(m_);
            stages_.emplace_back(stage);
        });
    }
    std::vector<std::string> stages() {
        std::lock_guard lock(m_);
        return stages_;
    }

    fs::path dir_;
    FileServer server_;
    InstallSource source_;
    std::string archive_;
    FakeUserPath user_path_;
    std::mutex m_;
    std::vector<std::string> stages_;
};

const std::vector<std::string> kAllStages = {"downloading", "extracting", "configuring-path", "done"};

TEST(InstallSourceNames, TheArchiveAndTheMirrorAddressesAreFilledFromThePinnedRelease) {
    const auto& product = product_install_source();
    EXPECT_EQ(product.version, "1.0.26");
    EXPECT_EQ(archive_name(product), "lark-cli-1.0.26-linux-amd64.tar.gz");
    ASSERT_EQ(product.mirrors.size(), 2u);
    EXPECT_TRUE(product.mirrors[0].ends_with("/-/binary/lark-cli/v{version}/{archive}"));
    EXPECT_TRUE(product.mirrors[1].ends_with("/larksuite/cli/releases/download/v{version}/{archive}"));
    for (const auto& m : product.mirrors) EXPECT_TRUE(m.starts_with("https://")) << m;
    EXPECT_EQ(product.request_limit, 120s);
    EXPECT_EQ(mirror_url("https://h/{version}/x/{version}/{archive}", "1.2", "a.zip"), "https://h/1.2/x/1.2/a.zip");
}

TEST(InstallSourceNames, WithoutAVerifiedDigestOnRecordTheProductsInstallIsRefusedBeforeAnyRequest) {
    FakeUserPath user_path;
    std::vector<std::string> stages;
    std::string tmpl = (fs::temp_directory_path() / "talvo-install-XXXXXX").string();
    const fs::path parent = ::mkdtemp(tmpl.data());
    const fs::path root = parent / "app";
    auto refused = install_lark_cli(product_install_source(), root, user_path,
                                    [&](std::string_view s) { stages.emplace_back(s); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Feishu error: no verified SHA-256 digest of "
                                         "lark-cli-1.0.26-linux-amd64.tar.gz is on record; install refused");
    EXPECT_TRUE(stages.empty());
    EXPECT_FALSE(fs::exists(root));
    fs::remove_all(parent);
}

TEST_F(InstallTest, ADigestNotInTheRecordedFormRefusesTheInstallWithoutARequest) {
    for (const std::string& digest :
         std::vector<std::string>{std::string(), std::string(64, 'A'), source_.sha256.substr(1), "-"}) {
        SCOPED_TRACE(digest);
        source_.sha256 = digest;
        auto refused = install();
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().display().find("install refused"), std::string::npos);
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(stages().empty());
}

TEST_F(InstallTest, TheFirstMirrorsNotFoundIsWarnedAndTheSecondMirrorInstalls) {
    server_.serve(path_b(), archive_file());
    log::ScopedCapture capture;
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(stages(), kAllStages);
    EXPECT_EQ(logged(capture, log::Level::Warn),
              std::vector<std::string>{"installer: mirror failed status=404 Not Found url=" + url_a()});
    EXPECT_EQ(logged(capture, log::Level::Info),
              (std::vector<std::string>{"installer: trying download url=" + url_a(),
                                        "installer: trying download url=" + url_b(),
                                        "installer: downloaded " + std::to_string(archive_.size()) + " bytes from " +
                                            url_b()}));
    EXPECT_EQ(read(target()), kTool);
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Only the executable: no temporary file is left beside it.
    EXPECT_EQ(names_in(root() / "bin"), std::vector<std::string>{"lark-cli"});
    EXPECT_EQ(user_path_.programs(), std::set<fs::path>{fs::absolute(target())});
}

TEST_F(InstallTest, WhenTheFirstMirrorDeliversTheSecondIsNeverAsked) {
    server_.serve(path_a(), archive_file());
    server_.serve(path_b(), archive_file());
    ASSERT_TRUE(install());
    EXPECT_EQ(server_.requests(), std::vector<std::string>{path_a()});
}

TEST_F(InstallTest, WhenEveryMirrorFailsTheLastFailureIsNamedAndOnlyDownloadingWasReported) {
    struct Row {
        const char* name;
        FileServer::File a, b;
        std::string last_error;  // after the second mirror's address
    };
    FileServer::File cut = archive_file();
    cut.cut_after = archive_.size() / 2;
    FileServer::File other{.body = test::make_zip({test::file_entry("lark-cli", "something else")})};
    FileServer::File to_http{.status = 302, .body = "", .location = server_.origin() + "/elsewhere"};
    const Row rows[] = {
        {"404 then 500", {.status = 404, .body = "no"}, {.status = 500, .body = "oops"},
         ": HTTP 500 Internal Server Error"},
        {"a body cut short", {.status = 404, .body = "no"}, cut, ": read body: "},
        {"another archive", other, other, ": SHA-256 mismatch: expected " + source_.sha256 + ", got " +
                                              test::sha256_hex(other.body)},
        {"a redirect to plain http", to_http, to_http, ": error sending request: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_.serve(path_a(), row.a);
        server_.serve(path_b(), row.b);
        server_.serve("/elsewhere", archive_file());
        stages_.clear();
        auto failed = install();
        ASSERT_FALSE(failed);
        const std::string prefix = "Feishu error: all mirrors failed; last error: " + url_b() + row.last_error;
        EXPECT_TRUE(failed.error().display().starts_with(prefix)) << failed.error().display();
        EXPECT_EQ(stages(), std::vector<std::string>{"downloading"});
        EXPECT_FALSE(fs::exists(root() / "bin"));
    }
    // The plain-http redirect was never followed.
    for (const auto& r : server_.requests()) EXPECT_NE(r, "/elsewhere");
}

TEST_F(InstallTest, AMirrorThatSendsNoAnswerIsWarnedAndTheNextIsTried) {
    FileServer gone;
    const std::string dead = gone.origin();
    gone.stop();
    source_.mirrors = {dead + "/a/{archive}", server_.origin() + "/b/v{version}/{archive}"};
    server_.serve(path_b(), archive_file());
    log::ScopedCapture capture;
    ASSERT_TRUE(install());
    const auto warns = logged(capture, log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("installer: mirror request failed: error sending request: ")) << warns[0];
}

TEST_F(InstallTest, ARequestIsCutOffAtItsLimitAndTheNextMirrorIsTried) {
    source_.request_limit = 300ms;
    FileServer::File stalled = archive_file();
    stalled.piece_size = 16;
    stalled.hold_after_first_piece = true;
    server_.serve(path_a(), stalled);
    server_.serve(path_b(), archive_file());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(install());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    server_.release();
}

TEST_F(InstallTest, OnlyTheFirstRegularFileNamedLarkCliIsWrittenWhereverItSits) {
    using test::file_entry;
    struct Row {
        const char* name;
        std::string archive;
        std::optional<std::string> installed;  // none: not found
    } rows[] = {
        {"in a release folder", test::make_zip({test::folder_entry("lark-cli-1.0.26/"),
                                                file_entry("lark-cli-1.0.26/README.md", "read me"),
                                                file_entry("lark-cli-1.0.26/lark-cli", kTool)}),
         kTool},
        {"two of them", test::make_zip({file_entry("first/lark-cli", "one"), file_entry("second/lark-cli", "two")}),
         "one"},
        {"a link by that name first", test::make_zip({test::symlink_entry("lark-cli", "/bin/sh"),
                                                      file_entry("bin/lark-cli", kTool)}),
         kTool},
        {"a backslash path", test::make_zip({file_entry("dist\\lark-cli", kTool)}), kTool},
        {"gzip-compressed tar", test::make_tar_gz({file_entry("lark-cli_1.0.26/lark-cli", kTool)}), kTool},
        {"a name differing in case", test::make_zip({file_entry("LARK-CLI", kTool), file_entry("Lark-Cli", kTool)}),
         std::nullopt},
        {"another platform's name", test::make_zip({file_entry("lark-cli.exe", kTool)}), std::nullopt},
        {"a longer name", test::make_zip({file_entry("lark-cli-helper", kTool), file_entry("xlark-cli", kTool)}),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        use_archive(row.archive);
        server_.serve(path_a(), archive_file());
        auto installed = install();
        if (row.installed) {
            ASSERT_TRUE(installed) << installed.error().display();
            EXPECT_EQ(read(target()), *row.installed);
            EXPECT_EQ(names_in(root() / "bin"), std::vector<std::string>{"lark-cli"});
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().display(), "Feishu error: lark-cli not found in zip archive");
            // The folder made for it stays, empty.
            EXPECT_TRUE(fs::is_directory(root() / "bin"));
            EXPECT_TRUE(names_in(root() / "bin").empty());
        }
        // Nothing but the tool was ever written.
        EXPECT_FALSE(fs::exists(root() / "bin" / "README.md"));
        EXPECT_FALSE(fs::exists(root() / "lark-cli-1.0.26"));
    }
}

TEST_F(InstallTest, BytesThatAreNoArchiveFailAtTheArchive) {
    use_archive("this is not an archive at all, just text that happens to match its digest");
    server_.serve(path_a(), archive_file());
    auto failed = install();
    ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    EXPECT_TRUE(text.starts_with("Feishu error: open zip: ") || text.starts_with("Feishu error: zip entry: ")) << text;
    EXPECT_EQ(stages(), (std::vector<std::string>{"downloading", "extracting"}));
}

TEST_F(InstallTest, AnInstallOverAnOlderCopyReplacesItWhole) {
    fs::create_directories(root() / "bin");
    std::ofstream(target()) << "old copy";
    server_.serve(path_a(), archive_file());
    ASSERT_TRUE(install());
    EXPECT_EQ(read(target()), kTool);
    EXPECT_EQ(names_in(root() / "bin"), std::vector<std::string>{"lark-cli"});
}

TEST_F(InstallTest, ATargetThatCannotBeReplacedIsAnIoErrorAndNoTemporaryFileStays) {
    fs::create_directories(target() / "inside");  // a folder in the executable's place
    server_.serve(path_a(), archive_file());
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("IO error: ")) << failed.error().display();
    EXPECT_EQ(names_in(root() / "bin"), std::vector<std::string>{"lark-cli"});
    EXPECT_TRUE(fs::is_directory(target() / "inside"));
}

TEST_F(InstallTest, AFailedPathEditIsWarnedAndTheInstallStillSucceeds) {
    server_.serve(path_a(), archive_file());
    user_path_.fail_add("write PATH: taken");
    log::ScopedCapture capture;
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(stages(), kAllStages);
    EXPECT_EQ(logged(capture, log::Level::Warn),
              std::vector<std::string>{"installer: add_to_path failed: Feishu error: write PATH: taken"});
    EXPECT_EQ(read(target()), kTool);
}

// ---- The commands: one install at a time, the status cache ----------------------

class InstallCommandTest : public InstallTest {
protected:
    InstallCommandTest() : rt_(runtime::Runtime::Options{2, 8, 1.0}) {}
    ~InstallCommandTest() override { rt_.shutdown(5s); }

    runtime::JoinHandle<CommandAnswer> start_install() {
        return rt_.spawn(install_lark_cli_command(source_, root(), user_path_ptr_, [](std::string_view) {}, cache_));
    }
    CommandAnswer uninstall() { return rt_.block_on(uninstall_lark_cli_command(root(), user_path_ptr_, cache_)); }
    void fill_cache() {
        auto guard = cache_->blocking_lock();
        *guard = std::make_shared<const LarkCliStatus>(LarkCliStatus{false, false, std::nullopt, std::nullopt});
    }
    bool cached() {
        auto guard = cache_->blocking_lock();
        return *guard != nullptr;
    }

    runtime::Runtime rt_;
    std::shared_ptr<FakeUserPath> user_path_ptr_ = std::make_shared<FakeUserPath>();
    std::shared_ptr<StatusCache> cache_ = std::make_shared<StatusCache>();
};

TEST_F(InstallCommandTest, ASecondInstallWhileOneRunsIsRefusedAtOnce) {
    FileServer::File held = archive_file();
    held.piece_size = 16;
    held.hold_after_first_piece = true;
    server_.serve(path_a(), held);
    fill_cache();
    auto first = start_install();
    for (int i = 0; i < 5000 && server_.requests().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server_.requests().size(), 1u);

    const auto start = std::chrono::steady_clock::now();
    auto second = start_install().blocking_join();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second.value().ok);
    EXPECT_EQ(second.value().text, "Feishu error: an install of lark-cli is already running");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(cached());

    server_.release();
    auto done = first.blocking_join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done.value().ok) << done.value().text;
    EXPECT_EQ(done.value().text, "null");
    EXPECT_FALSE(cached());

    // Once it has ended, the next install may run.
    server_.serve(path_a(), archive_file());
    auto third = start_install().blocking_join();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third.value().ok) << third.value().text;
}

TEST_F(InstallCommandTest, AFailedInstallLeavesTheCachedStatus) {
    fill_cache();
    auto failed = start_install().blocking_join();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed.value().ok);
    EXPECT_TRUE(failed.value().text.starts_with("Feishu error: all mirrors failed; last error: ")) << failed.value().text;
    EXPECT_TRUE(cached());
}

TEST_F(InstallCommandTest, RemovalTakesTheLinkAndTheExecutableAndKeepsTheFolder) {
    server_.serve(path_a(), archive_file());
    ASSERT_TRUE(start_install().blocking_join().value().ok);
    ASSERT_EQ(user_path_ptr_->programs().size(), 1u);
    fill_cache();

    const auto removed = uninstall();
    EXPECT_TRUE(removed.ok) << removed.text;
    EXPECT_EQ(removed.text, "null");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
    EXPECT_TRUE(fs::is_directory(root() / "bin"));
    EXPECT_TRUE(user_path_ptr_->programs().empty());
    EXPECT_FALSE(cached());

    // Nothing installed: still null.
    fill_cache();
    EXPECT_EQ(uninstall().text, "null");
    EXPECT_FALSE(cached());
}

TEST_F(InstallCommandTest, AFailedPathRemovalIsWarnedAndTheExecutableIsStillDeleted) {
    fs::create_directories(root() / "bin");
    std::ofstream(target()) << "tool";
    user_path_ptr_->fail_remove("write PATH: denied");
    log::ScopedCapture capture;
    EXPECT_EQ(uninstall().text, "null");
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(logged(capture, log::Level::Warn),
              std::vector<std::string>{"installer: remove_from_path failed: Feishu error: write PATH: denied"});
}

TEST_F(InstallCommandTest, AFolderInTheExecutablesPlaceMakesTheDeleteFailAndKeepsTheCache) {
    fs::create_directories(target());
    fill_cache();
    const auto failed = uninstall();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "IO error: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(target()));
    EXPECT_TRUE(cached());
    // The path entry was taken off all the same.
    ASSERT_EQ(user_path_ptr_->calls().size(), 1u);
}

}  // namespace
}  // namespace talvo::feishu
