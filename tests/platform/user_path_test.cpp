// The user's path on a temporary HOME: our link in ~/.local/bin is made
// once, and nothing that is not ours is ever replaced or removed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/user_path/fake_user_path.hpp"
#include "platform/user_path/user_path.hpp"

namespace talvo::platform::user_path {
namespace {

namespace fs = std::filesystem;

class UserPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "talvo-user-path-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(home());
        fs::create_directories(program().parent_path());
        std::ofstream(program()) << "#!/bin/sh\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path home() const { return dir_ / "home"; }
    fs::path program() const { return dir_ / "app" / "bin" / "lark-cli"; }
    fs::path folder() const { return home() / ".local" / "bin"; }
    fs::path link() const { return folder() / "lark-cli"; }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(UserPathTest, AddMakesTheFolderAndOurLinkAndASecondAddWritesNothing) {
    auto path_ = make_linux_user_path(home());
    ASSERT_FALSE(fs::exists(folder()));
    auto added = path_->add(program());
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_TRUE(fs::is_symlink(link()));
    EXPECT_EQ(fs::read_symlink(link()), program());

    struct stat before {}, after {};
    ASSERT_EQ(::lstat(link().c_str(), &before), 0);
    ASSERT_EQ(::lstat(folder().c_str(), &after), 0);
    const auto folder_changed = after.st_mtim;
    ASSERT_TRUE(path_->add(program()));
    ASSERT_EQ(::lstat(link().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(::lstat(folder().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, folder_changed.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, folder_changed.tv_nsec);
}

TEST_F(UserPathTest, AForeignFileOrLinkAtThePlaceSurvivesAndTheAddFails) {
    auto path_ = make_linux_user_path(home());
    fs::create_directories(folder());
    const fs::path elsewhere = dir_ / "other-lark-cli";
    std::ofstream(elsewhere) << "theirs";

    struct Row {
        const char* what;
        void (*make)(const fs::path& link, const fs::path& elsewhere);
    } rows[] = {
        {"a file", [](const fs::path& l, const fs::path&) { std::ofstream(l) << "a user's own script"; }},
        {"a link elsewhere", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e, l); }},
        {"a dangling link", [](const fs::path& l, const fs::path& e) { fs::create_symlink(e.string() + ".gone", l); }},
        {"a folder", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(link());
        row.make(link(), elsewhere);
        const auto kind = fs::symlink_status(link()).type();
        const std::string target = fs::is_symlink(link()) ? fs::read_symlink(link()).string() : "";

        auto added = path_->add(program());
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().display().starts_with("Feishu error: write PATH: ")) << added.error().display();
        EXPECT_EQ(fs::symlink_status(link()).type(), kind);
        if (!target.empty()) {
            EXPECT_EQ(fs::read_symlink(link()).string(), target);
        }
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(read(link()), "a user's own script");
        }

        // Removing takes nothing that is not ours either.
        ASSERT_TRUE(path_->remove(program()));
        EXPECT_EQ(fs::symlink_status(link()).type(), kind);
    }
}

TEST_F(UserPathTest, RemoveTakesOnlyOurLinkAndSparesTheOthers) {
    auto path_ = make_linux_user_path(home());
    fs::create_directories(folder());
    fs::create_symlink(dir_ / "app" / "bin" / "other-tool", folder() / "other-tool");
    fs::create_symlink(program(), folder() / "lark-cli-old");
    std::ofstream(folder() / "script") << "echo";
    ASSERT_TRUE(path_->add(program()));

    ASSERT_TRUE(path_->remove(program()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
    EXPECT_TRUE(fs::is_symlink(folder() / "other-tool"));
    EXPECT_TRUE(fs::is_symlink(folder() / "lark-cli-old"));
    EXPECT_EQ(read(folder() / "script"), "echo");
    EXPECT_TRUE(fs::exists(program()));

    // Nothing left to remove: success, and nothing else changes.
    ASSERT_TRUE(path_->remove(program()));
    EXPECT_TRUE(fs::is_symlink(folder() / "other-tool"));
}

TEST_F(UserPathTest, AddThenRemoveLeavesTheFolderAsItWas) {
    auto path_ = make_linux_user_path(home());
    fs::create_directories(folder());
    std::ofstream(folder() / "tool") << "x";
    ASSERT_TRUE(path_->add(program()));
    ASSERT_TRUE(path_->remove(program()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tool"});
}

TEST_F(UserPathTest, WithoutAHomeOrAFolderThatCannotBeMadeBothFailWithTheOpenError) {
    for (const auto& home : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
        auto none = make_linux_user_path(home);
        auto added = none->add(program());
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().display(), "Feishu error: open $HOME/.local/bin: HOME is not set");
        EXPECT_FALSE(none->remove(program()));
    }
    // ~/.local is a file: the folder cannot be made.
    std::ofstream(home() / ".local") << "not a folder";
    auto blocked = make_linux_user_path(home())->add(program());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(),
              "Feishu error: open " + folder().string() + ": Not a directory (os error 20)");
}

TEST(FakeUserPath, CountsOnlyWritesThatChangeSomethingAndFailsOnRequest) {
    FakeUserPath fake;
    const fs::path program = "/app/bin/lark-cli";
    ASSERT_TRUE(fake.add(program));
    ASSERT_TRUE(fake.add(program));
    EXPECT_EQ(fake.writes(), 1);
    fake.fail_remove("write PATH: denied");
    auto removed = fake.remove(program);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), "Feishu error: write PATH: denied");
    EXPECT_EQ(fake.programs().size(), 1u);
    fake.fail_remove(std::nullopt);
    ASSERT_TRUE(fake.remove(program));
    ASSERT_TRUE(fake.remove(program));
    EXPECT_EQ(fake.writes(), 2);
    EXPECT_EQ(fake.calls().size(), 5u);
}

}  // namespace
}  // namespace talvo::platform::user_path
