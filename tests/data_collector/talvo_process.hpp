#pragma once
// The real talvo executable in bridge mode with its own HOME and XDG folders,
// and a call over its bridge as a window makes it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/json_value.hpp"
#include "support/bridge_client.hpp"

namespace talvo::data_collector::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// talvo in bridge mode with its own HOME and XDG folders; without a session
// bus unless `session_bus` hands it the test's own (a private one with a
// keyring).
class Talvo {
public:
    explicit Talvo(const fs::path& home, bool session_bus = false) {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::vector<std::string> env_text = {
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + (session_bus && bus ? std::string(bus)
                                                              : "unix:path=" + (home / "no-bus").string()),
            "NO_COLOR=1",
            "PATH=/usr/bin:/bin",
        };
        fs::create_directories(home / "runtime");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = TALVO_EXECUTABLE;
        std::string bridge = "--bridge";
        const std::string err_path = (home / "stderr").string();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {exe.data(), bridge.data(), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (rc != 0) pid_ = -1;
    }

    ~Talvo() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Waits for the start line; false when none came in time.
    bool started(std::chrono::milliseconds limit = 30s) {
        static const std::regex kLine(R"(talvo bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string printed;
        while (printed.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            printed.append(buf, static_cast<std::size_t>(n));
        }
        std::smatch m;
        const std::string line = printed.substr(0, printed.find('\n'));
        if (!std::regex_match(line, m, kLine)) return false;
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        token_ = m[2];
        return true;
    }

    // Ends it as Ctrl+C would; its exit status.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string ipc(std::string_view window) const {
        return "/ipc?window=" + std::string(window) + "&token=" + token_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

// One call and its answer, as the bridge sends it back; events that share
// the socket are passed over.
inline json::Value call(talvo::test::BridgeClient& page, int id, const std::string& command) {
    page.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":{}})");
    for (;;) {
        const auto text = page.read(10s);
        if (!text) return json::Value("<no answer to " + command + ">");
        auto v = json::parse_value(*text);
        if (v && v->is_object() && v->value("id", -1) == id) return *v;
    }
}

// Calls app_is_ready until it succeeds, as the front end waits; false after
// 15 s.
inline bool wait_until_ready(talvo::test::BridgeClient& page, int& id) {
    for (int i = 0; i < 300; ++i) {
        if (call(page, ++id, "app_is_ready").value("ok", false)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace talvo::data_collector::test
