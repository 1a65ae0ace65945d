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

        std::string program = program_, argument = target;
        std::vector<char*> argv{program.data(), argument.data(), nullptr};

        // The child starts with no signal blocked, whatever this thread blocks.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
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
