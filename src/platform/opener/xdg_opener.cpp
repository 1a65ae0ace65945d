#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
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

        // Nobody waits for the opener, but its exit must still be collected,
        // or it would stay behind as a zombie for the life of the process.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }

private:
    std::string program_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener(std::string program) {
    return std::make_unique<XdgOpener>(std::move(program));
}

}  // namespace talvo::platform::opener
