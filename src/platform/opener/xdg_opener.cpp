#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener/opener.hpp"

extern char** environ;

namespace talvo::platform::opener {

namespace {

class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::string program) : program_(std::move(program)) {}

    Result<void> open(const std::string& target) override {
        auto started = start(target);
        if (!started) return started.take_error();
        (void)reap(*started);
        return {};
    }

    Result<void> open_watched(const std::string& target, std::chrono::milliseconds patience) override {
        auto started = start(target);
        if (!started) return started.take_error();
        const auto exit = reap(*started);
        std::unique_lock lock(exit->m);
        if (!exit->ended.wait_for(lock, patience, [&] { return exit->status.has_value(); })) return {};
        const int status = *exit->status;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return IoError::other(program_ + " exited with status " + std::to_string(code));
    }

private:
    struct Exit {
        std::mutex m;
        std::condition_variable ended;
        std::optional<int> status;
    };

    Result<pid_t> start(const std::string& target) {
        // A target the program would read as one of its options.
        if (target.empty() || target.front() == '-') return IoError::from_errno(EINVAL);
        // The system would read the target only up to its NUL.
        if (holds_nul(target) || holds_nul(program_)) return IoError::other(std::string(kNulByteText));

        std::string program = program_, argument = target;
        std::vector<char*> argv{program.data(), argument.data(), nullptr};

        // The child starts with no signal blocked, whatever this thread blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        // Nothing of ours beyond the standard streams reaches the browser:
        // no listening socket, no window's connection, no open file.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return IoError::from_errno(rc);
        return pid;
    }

    // Nobody need wait for the opener, but its exit must still be collected,
    // or it would stay behind as a zombie for the life of the process.
    static std::shared_ptr<Exit> reap(pid_t pid) {
        auto exit = std::make_shared<Exit>();
        std::thread([pid, exit] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(exit->m);
            exit->status = status;
            exit->ended.notify_all();
        }).detach();
        return exit;
    }

    std::string program_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener(std::string program) {
    return std::make_unique<XdgOpener>(std::move(program));
}

}  // namespace talvo::platform::opener
