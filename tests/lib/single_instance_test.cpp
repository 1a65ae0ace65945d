// One talvo per data folder: a second start reaches the first, and one made
// while the first ends waits for its lock instead of calling it.

#include "lib/single_instance.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-instance-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(InstanceClaim, ASecondStartIsShownTheFirstAndOneWhileTheFirstEndsTakesTheLockOnceFree) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path runtime = dir.path();
    auto first = claim_data_folder(data, runtime);
    ASSERT_TRUE(first.lock);
    ASSERT_FALSE(first.exit_status);
    std::atomic<int> shown{0};
    first.lock->serve([&] { return ++shown > 0; });

    const auto second = claim_data_folder(data, runtime);
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_NE(second.line.find("已显示它的主窗口"), std::string::npos) << second.line;
    EXPECT_FALSE(second.lock);
    EXPECT_EQ(shown, 1);

    // The first ends: it answers no more, and says so by having no socket.
    first.lock->stop_serving();
    EXPECT_FALSE(fs::exists(instance_socket_path(data, runtime)));
    auto third = std::async(std::launch::async, [&] { return claim_data_folder(data, runtime); });
    first.lock.reset();
    const auto claimed = third.get();
    EXPECT_TRUE(claimed.lock) << claimed.line;
    EXPECT_FALSE(claimed.exit_status) << claimed.line;
}

// Without the lock nothing tells whether another talvo writes the folder:
// the start ends and says why, whatever kept the lock file from opening.
TEST(InstanceClaim, ALockFileThatCannotBeOpenedEndsTheStartAndSaysWhy) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& lock);
        const char* reason;
    };
    const Case cases[] = {
        {"a symbolic link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); },
         "它是一个符号链接"},
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, "os error 21"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path data = dir.path() / "data";
        fs::create_directories(data);
        c.make(data / kInstanceLockFile);
        const auto claim = claim_data_folder(data, dir.path());
        EXPECT_FALSE(claim.lock) << c.name;
        EXPECT_EQ(claim.exit_status, 1) << c.name;
        EXPECT_NE(claim.line.find("无法锁定数据文件夹"), std::string::npos) << c.name << ": " << claim.line;
        EXPECT_NE(claim.line.find(c.reason), std::string::npos) << c.name << ": " << claim.line;
        EXPECT_FALSE(fs::exists(data / "elsewhere")) << c.name;
    }
}

}  // namespace
}  // namespace talvo::lib
