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

}  // namespace
}  // namespace talvo::lib
