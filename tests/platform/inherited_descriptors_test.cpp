// Programs we start inherit nothing of ours but the three standard streams:
// a child started through the launcher (run and detached), the opener and a
// pseudo-terminal lists its descriptors while this process holds a file and
// a listening socket that were opened without close-on-exec, as a library
// might open them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/opener/opener.hpp"
#include "platform/process/process.hpp"
#include "platform/pty/pty.hpp"
#include "support/process_group.hpp"

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InheritedDescriptors : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "descriptors_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = ::open("/dev/null", O_RDONLY);
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(socket_, 4), 0);
        ASSERT_GT(file_, 2);
        ASSERT_GT(socket_, 2);
    }
    void TearDown() override {
        ::close(file_);
        ::close(socket_);
        fs::remove_all(dir_);
    }

    fs::path dir_;
    int file_ = -1, socket_ = -1;
};

TEST_F(InheritedDescriptors, EveryRoadToAChildPassesOnlyTheStandardStreams) {
    const std::string lister = TALVO_LIST_DESCRIPTORS;
    const process::Environment env({"PATH=/usr/bin:/bin", "HOME=" + dir_.string()});
    auto launcher = process::make_linux_launcher();
    std::shared_ptr<pty::Pty> terminal;
    const struct {
        const char* road;
        std::function<bool(const std::string& out)> start;
    } roads[] = {
        {"the launcher's run", [&](const std::string& out) { return launcher->run({lister, out}, env).ok(); }},
        {"a detached start", [&](const std::string& out) { return launcher->start_detached({lister, out}, env).ok(); }},
        {"the opener", [&](const std::string& out) { return opener::make_xdg_opener(lister)->open(out).ok(); }},
        {"a pseudo-terminal",
         [&](const std::string& out) {
             auto spawned = pty::make_linux_pty_system()->spawn(pty::Command{lister, {out}, env}, pty::Size{});
             if (spawned) terminal = *spawned;
             return spawned.ok();
         }},
    };
    int n = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        const fs::path out = dir_ / ("fds" + std::to_string(n++));
        ASSERT_TRUE(road.start(out.string()));
        ASSERT_TRUE(test::wait_for_file(out, 10s));
        EXPECT_EQ(test::read_file(out), "0\n1\n2\n");
    }
    if (terminal) terminal->kill();
}

}  // namespace
}  // namespace talvo::platform
