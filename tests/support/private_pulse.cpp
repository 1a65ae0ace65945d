#include "support/private_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace talvo::test {

namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The program's exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    const pid_t pid = spawn(argv, env, log);
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::unique_ptr<PrivatePulse> PrivatePulse::start(std::string& why_not, std::chrono::seconds limit) {
    std::unique_ptr<PrivatePulse> p(new PrivatePulse());
    std::string templ = (fs::temp_directory_path() / "talvo-pulse-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        why_not = "no temporary folder";
        return nullptr;
    }
    p->dir_ = templ;
    fs::create_directories(p->dir_ / "pulse");
    fs::create_directories(p->dir_ / "state");
    const std::string socket = (p->dir_ / "pulse" / "native").string();
    const char* path = std::getenv("PATH");
    const std::vector<std::string> env = {"HOME=" + p->dir_.string(), "XDG_RUNTIME_DIR=" + p->dir_.string(),
                                          "PULSE_RUNTIME_PATH=" + (p->dir_ / "pulse").string(),
                                          "PULSE_STATE_PATH=" + (p->dir_ / "state").string(),
                                          std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    const fs::path log = p->dir_ / "daemon.log";
    p->pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                     "module-pipe-source source_name=vmic file=" + p->fifo().string() +
                         " format=s16le rate=16000 channels=1 source_properties=device.description=VirtualMic",
                     "-L", "module-null-sink sink_name=speakers"},
                    env, log);
    if (p->pid_ <= 0) {
        why_not = "pulseaudio could not be run (is it installed? scripts/setup.sh)";
        return nullptr;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (run({"pactl", "-s", p->server(), "info"}, env, p->dir_ / "pactl.log") == 0) break;
        int status = 0;
        if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_ || std::chrono::steady_clock::now() > deadline) {
            p->pid_ = -1;
            why_not = "the private PulseAudio daemon did not start; its log:\n" + p->daemon_log();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (run({"pactl", "-s", p->server(), "set-default-source", "vmic"}, env, p->dir_ / "pactl.log") != 0) {
        why_not = "pactl could not make the pipe source the default";
        return nullptr;
    }
    return p;
}

PrivatePulse::~PrivatePulse() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PrivatePulse::server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

void PrivatePulse::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool PrivatePulse::unload_microphone() const {
    const char* path = std::getenv("PATH");
    const std::vector<std::string> env = {"HOME=" + dir_.string(), std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    return run({"pactl", "-s", server(), "unload-module", "module-pipe-source"}, env, dir_ / "pactl.log") == 0;
}

std::string PrivatePulse::daemon_log() const {
    std::ifstream in(dir_ / "daemon.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool PrivatePulse::feed(const std::vector<std::int16_t>& samples) const {
    const int fd = ::open(fifo().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * 2;
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

}  // namespace talvo::test
