#pragma once
// The real talvo executable in bridge mode, for the tests that drive it as a
// window does: its own HOME and XDG folders under `home`, standard error in
// `home`/stderr, and no session bus (so no keyring) unless `session_bus`
// hands it the test's own (a private one with a keyring).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "config/json_value.hpp"
#include "support/bridge_client.hpp"

namespace talvo::test {

// A temporary HOME for one executable, removed with all it holds.
class TempHome {
public:
    explicit TempHome(std::string_view prefix = "talvo-exe");
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Where the executable keeps its settings.
    std::filesystem::path config() const { return path_ / "data" / "com.talvo.app" / "config.json"; }

private:
    std::filesystem::path path_;
};

// A file's text; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

class BridgedTalvo {
public:
    // `extra_env`: more "NAME=value" entries, each replacing a default of
    // that name.
    BridgedTalvo(const std::string& executable, const std::filesystem::path& home, bool session_bus = false,
                 std::vector<std::string> extra_env = {});
    ~BridgedTalvo();
    BridgedTalvo(const BridgedTalvo&) = delete;
    BridgedTalvo& operator=(const BridgedTalvo&) = delete;

    // Waits for the start line; false when none came in time.
    bool started(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Ends it as Ctrl+C would; its exit status. One still running after
    // `limit` is killed and answers -1, so a stuck one never outlives a test.
    int stop(std::chrono::milliseconds limit = std::chrono::minutes(1));
    // Its exit status once it has ended by itself (a quit it was asked for),
    // none when it has not within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // Sends it a signal (a logout's SIGHUP); false when it is not running.
    bool signal(int signal);

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The bridge's address of a window's socket.
    std::string ipc(std::string_view window) const;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

// One call and its answer, as the bridge sends it back; events that share
// the socket are passed over.
json::Value bridge_call(BridgeClient& page, int id, const std::string& command, const std::string& args = "{}");
// The same, keeping the events that arrive meanwhile ({"event","payload"})
// in `events` and waiting at most `limit` for each message.
json::Value bridge_call(BridgeClient& page, int id, const std::string& command, const std::string& args,
                        std::vector<json::Value>& events, std::chrono::milliseconds limit);

// Calls app_is_ready until it answers ok (the front end's readiness gate);
// false when it never does. `id` counts the calls made.
bool wait_until_ready(BridgeClient& page, int& id);

}  // namespace talvo::test
