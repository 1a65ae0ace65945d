// The Linux launcher: posix_spawn with close-on-exec pipes for both output
// streams, drained together so a child filling one pipe never waits on us
// while we wait on the other.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/process.hpp"

namespace talvo::platform::process {

namespace {

// What execvp searches when the environment has no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";
constexpr std::size_t kReadChunk = 64 * 1024;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::from_errno(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The file a bare name stands for, found the way execvp finds it: the first
// executable regular file along PATH (an empty entry is the working folder).
// ENOENT when there is none; EACCES when only files we may not run were seen.
Result<std::string> search_path(const std::string& name, const Environment& env) {
    const std::string path = env.get("PATH").value_or(std::string(kDefaultPath));
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        const std::string_view dir =
            std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            denied = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return IoError::from_errno(denied ? EACCES : ENOENT);
}

// Reads both streams until each has ended.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    Fd* owners[2] = {&out_fd, &err_fd};
    int open = 2;
    std::string buf(kReadChunk, '\0');
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // the child then sees its pipes closed and ends
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                owners[i]->reset();
                fds[i].fd = -1;
                --open;
            }
        }
    }
    out_fd.reset();
    err_fd.reset();
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(int out_fd, int err_fd) {
        int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
        sigset_t none, pipe_default;
        sigemptyset(&none);
        sigemptyset(&pipe_default);
        sigaddset(&pipe_default, SIGPIPE);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &pipe_default);
        if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return rc;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

class LinuxLauncher final : public Launcher {
public:
    Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& environment) override {
        if (argv.empty() || argv[0].empty()) return IoError::from_errno(ENOENT);
        std::string program = argv[0];
        if (program.find('/') == std::string::npos) {
            auto found = search_path(program, environment);
            if (!found) return found.take_error();
            program = std::move(*found);
        }

        auto out = make_pipe();
        if (!out) return out.take_error();
        auto err = make_pipe();
        if (!err) return err.take_error();
        SpawnSetup setup;
        if (const int rc = setup.prepare(out->write.get(), err->write.get()); rc != 0) return IoError::from_errno(rc);

        std::vector<std::string> args = argv;
        std::vector<std::string> env = environment.entries();
        auto c_args = c_strings(args);
        auto c_env = c_strings(env);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), c_args.data(), c_env.data());
        out->write.reset();
        err->write.reset();
        if (rc != 0) return IoError::from_errno(rc);

        ProcessOutput result;
        drain(out->read, err->read, result.out, result.err);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return IoError::from_errno(errno);
        }
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
};

}  // namespace

std::shared_ptr<Launcher> make_linux_launcher() { return std::make_shared<LinuxLauncher>(); }

}  // namespace talvo::platform::process
