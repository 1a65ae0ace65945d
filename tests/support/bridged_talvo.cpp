/*
 * Runs the executable as a child process and talks to it as a window would. The constructor spawns
 * it with a pipe on its standard output, and started() reads the port and token from the first
 * line there, which origin() and ipc() then build on. A BridgeClient opened on that address
 * carries the calls, and bridge_call pairs each with its answer by id. A positive pid_ means a
 * child not yet reaped; stop() and wait_exit() reset it once they have reaped one, so the
 * destructor kills only what is left.
 */
#include "support/bridged_talvo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

namespace talvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempHome::TempHome(std::string_view prefix) {
    // mkdtemp writes the final name over the X's in place, hence the mutable string. If it fails,
    // path_ stays empty and the destructor removes nothing.
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempHome::~TempHome() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

BridgedTalvo::BridgedTalvo(const std::string& executable, const fs::path& home, bool session_bus,
                           std::vector<std::string> extra_env) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // This list is the child's whole environment; nothing else is inherited from the test. Without
    // session_bus the bus address points to a path under home, away from the real one.
    std::vector<std::string> env_text = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" +
            (session_bus && bus ? std::string(bus) : "unix:path=" + (home / "no-bus").string()),
        "NO_COLOR=1",
        "PATH=/usr/bin:/bin",
    };
    // A build under a sanitizer (scripts/asan.sh, scripts/tsan.sh) passes its
    // options on to the program it drives.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
    }
    for (auto& extra : extra_env) {
        // The '=' stays in the name, so "HOME=/x" replaces only entries starting with "HOME=".
        // Each extra entry needs its '='.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env_text.push_back(std::move(extra));
    }
    fs::create_directories(home / "runtime");
    // These pointers lead into the strings of env_text, so they are taken after its last change,
    // and the list ends with a null.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = executable;
    std::string bridge = "--bridge";
    const std::string err_path = (home / "stderr").string();
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
    // descriptor 1. On failure pid_ and out_ stay -1 and started() answers false.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {exe.data(), bridge.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so the child's exit shows as end of file on this
    // one.
    out_ = out[0];
    // A failed spawn leaves the pid unspecified, and the other methods rely on -1 for no child.
    if (rc != 0) pid_ = -1;
}

BridgedTalvo::~BridgedTalvo() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool BridgedTalvo::started(std::chrono::milliseconds limit) {
    static const std::regex kLine(R"(talvo bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string printed;
    while (printed.find('\n') == std::string::npos) {
        // Recomputed on each pass so that the limit covers the whole line, even when it arrives in
        // pieces.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        // Zero is end of file: the child closed its output before finishing a line.
        if (n <= 0) return false;
        printed.append(buf, static_cast<std::size_t>(n));
    }
    std::smatch m;
    const std::string line = printed.substr(0, printed.find('\n'));
    // The whole line must match, with a token of exactly 64 lowercase hex digits. Otherwise port_
    // and token_ keep their old values.
    if (!std::regex_match(line, m, kLine)) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    return true;
}

int BridgedTalvo::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;  // never started: kill(-1) would reach every process
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    // WNOHANG returns 0 while the child runs, so this looks every 10 ms until it ends or the
    // deadline passes.
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Death by a signal is no exit and gives -1, as does the forced kill above, where ended is
    // still 0.
    const bool exited = ended == pid_ && WIFEXITED(status);
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
}

std::optional<int> BridgedTalvo::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // A child still running keeps its pid_, so stop() or the destructor can end it later.
    if (ended != pid_) return std::nullopt;
    pid_ = -1;
    // An end by signal answers -1, which differs from none for no end seen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BridgedTalvo::signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

// Needs a successful started() first, as the token is empty until then.
std::string BridgedTalvo::ipc(std::string_view window) const {
    return "/ipc?window=" + std::string(window) + "&token=" + token_;
}

json::Value bridge_call(BridgeClient& page, int id, const std::string& command, const std::string& args) {
    std::vector<json::Value> passed_over;
    return bridge_call(page, id, command, args, passed_over, 10s);
}

json::Value bridge_call(BridgeClient& page, int id, const std::string& command, const std::string& args,
                        std::vector<json::Value>& events, std::chrono::milliseconds limit) {
    // Both strings go in unescaped, so args must be JSON text itself. Id 3 with app_is_ready and
    // {} sends {"id":3,"cmd":"app_is_ready","args":{}}.
    page.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args + "}");
    for (;;) {
        // The limit starts anew with each message, so a stream of events can stretch the whole
        // call beyond it.
        const auto text = page.read(limit);
        if (!text) return json::Value("<no answer to " + command + ">");
        auto v = json::parse_value(*text);
        if (!v || !v->is_object()) continue;
        // A message without an id counts as -1, so calls should not use that number. Answers to
        // other ids are dropped unless they hold an event, so calls made through here go one at a
        // time.
        if (v->value("id", -1) == id) return *v;
        if (v->contains("event")) events.push_back(std::move(*v));
    }
}

bool wait_until_ready(BridgeClient& page, int& id) {
    // Up to 300 tries with 50 ms between them, about 15 s plus the calls' own time. The id rises
    // before each call: starting at 0 and ready on the third try, it ends at 3, and the caller
    // continues from there.
    for (int i = 0; i < 300; ++i) {
        if (bridge_call(page, ++id, "app_is_ready").value("ok", false)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace talvo::test
