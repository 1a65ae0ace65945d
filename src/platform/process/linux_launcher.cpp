// The Linux launcher: posix_spawn with close-on-exec pipes for both output
// streams, drained together so a child filling one pipe never waits on us
// while we wait on the other.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/process/process.hpp"

namespace talvo::platform::process {

namespace {

// The groups of the runs under way, each led by its child.
std::mutex& running_m() {
    static std::mutex m;
    return m;
}
std::vector<pid_t>& running_groups() {
    static std::vector<pid_t> groups;
    return groups;
}

// Set once the application ends: no child is started after that.
bool& starts_stopped() {
    static bool stopped = false;
    return stopped;
}

// A run's child is on the list from its start until it is collected.
struct RunningGroup {
    explicit RunningGroup(pid_t pid) : pid(pid) {}
    ~RunningGroup() {
        if (pid <= 0) return;
        std::lock_guard lock(running_m());
        std::erase(running_groups(), pid);
    }
    RunningGroup(const RunningGroup&) = delete;
    RunningGroup& operator=(const RunningGroup&) = delete;
    pid_t pid;
};

std::vector<pid_t> running_now() {
    std::lock_guard lock(running_m());
    return running_groups();
}

// What execvp searches when the environment has no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";
constexpr std::size_t kReadChunk = 64 * 1024;
// Where the child's exit cannot be watched through a pidfd, how often a
// child whose pipes have closed is looked at.
constexpr int kExitPollMs = 50;

using Fd = UniqueFd;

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

// A C string cut at an inner NUL would hand the system another text than
// the caller's.
Result<void> check_texts(const std::vector<std::string>& argv, const Environment& env,
                         const std::optional<std::string>& working_dir) {
    const bool nul = std::any_of(argv.begin(), argv.end(), holds_nul) ||
                     std::any_of(env.entries().begin(), env.entries().end(), holds_nul) ||
                     (working_dir && holds_nul(*working_dir));
    if (nul) return IoError::other(std::string(kNulByteText));
    return {};
}

Result<std::string> program_path(const std::vector<std::string>& argv, const Environment& environment) {
    if (argv.empty() || argv[0].empty()) return IoError::from_errno(ENOENT);
    if (argv[0].find('/') != std::string::npos) return argv[0];
    return search_path(argv[0], environment);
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

    // Output to these descriptors, or to /dev/null for -1.
    int prepare(int out_fd, int err_fd, const std::optional<std::string>& working_dir) {
        int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = output(1, out_fd);
        if (rc == 0) rc = output(2, err_fd);
        if (rc == 0 && working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions_, working_dir->c_str());
        // After the pipes are in place: nothing else of ours reaches the
        // child, whether or not whoever opened it asked for close-on-exec.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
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
    int output(int target, int fd) {
        if (fd < 0) return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
        return posix_spawn_file_actions_adddup2(&actions_, fd, target);
    }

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

// Starts the child; its output goes to the two descriptors (-1: /dev/null).
// A run's child (`listed`) is on the running list from the moment it exists,
// under the same lock that stops the starts, so an ending application
// misses none.
Result<pid_t> spawn(const std::vector<std::string>& argv, const Environment& environment,
                    const std::optional<std::string>& working_dir, int out_fd, int err_fd, bool listed) {
    if (auto checked = check_texts(argv, environment, working_dir); !checked) return checked.take_error();
    auto program = program_path(argv, environment);
    if (!program) return program.take_error();
    SpawnSetup setup;
    if (const int rc = setup.prepare(out_fd, err_fd, working_dir); rc != 0) return IoError::from_errno(rc);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment.entries();
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);
    pid_t pid = 0;
    std::lock_guard lock(running_m());
    if (starts_stopped()) return IoError::other(std::string(kEndingText));
    const int rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), c_args.data(), c_env.data());
    if (rc != 0) return IoError::from_errno(rc);
    if (listed) running_groups().push_back(pid);
    return pid;
}

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads both descriptors to their end and drops what comes.
void drain(Fd out, Fd err) {
    std::string buf(kReadChunk, '\0');
    Fd* fds[2] = {&out, &err};
    for (;;) {
        pollfd polled[2];
        Fd* which[2];
        nfds_t n = 0;
        for (Fd* fd : fds) {
            if (fd->get() < 0) continue;
            polled[n] = {fd->get(), POLLIN, 0};
            which[n++] = fd;
        }
        if (n == 0) return;
        if (::poll(polled, n, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (polled[i].revents == 0) continue;
            const ssize_t got = ::read(which[i]->get(), buf.data(), buf.size());
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) which[i]->reset();
        }
    }
}

// One output stream being read: what is kept, up to the cap; the rest is
// read and dropped.
struct Stream {
    Fd fd;
    std::string* sink;
    std::size_t keep;

    void take(const char* data, std::size_t n) {
        const std::size_t room = keep > sink->size() ? keep - sink->size() : 0;
        sink->append(data, std::min(room, n));
    }
};

// Waits until the child has exited and both streams have ended, reading
// them as they fill, or, given a time after the exit, until that has passed
// since the child exited. A cancellation kills the child's group (the child
// leads a session of its own, so the group id is its pid) and collects it.
class Watch {
public:
    Watch(pid_t pid, Stream out, Stream err, const Cancellation* cancel,
          std::optional<std::chrono::milliseconds> after_exit, bool close_after_exit,
          std::optional<std::chrono::milliseconds> time_limit)
        : pid_(pid),
          streams_{std::move(out), std::move(err)},
          cancel_(cancel),
          after_exit_(after_exit),
          close_after_exit_(close_after_exit) {
        if (time_limit) give_up_at_ = std::chrono::steady_clock::now() + *time_limit;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) pidfd_ = Fd(fd);
    }

    Result<int> run() {
        std::string buf(kReadChunk, '\0');
        while (!(exited_ && streams_[0].fd.get() < 0 && streams_[1].fd.get() < 0)) {
            if (cancel_ && cancel_->cancelled()) {
                end_group();
                return IoError::from_errno(ECANCELED);
            }
            pollfd fds[4];
            int kinds[4];  // 0, 1: the streams; 2: the cancellation; 3: the child's exit
            nfds_t n = 0;
            for (int i = 0; i < 2; ++i) {
                if (streams_[i].fd.get() >= 0) {
                    fds[n] = {streams_[i].fd.get(), POLLIN, 0};
                    kinds[n++] = i;
                }
            }
            if (cancel_ && cancel_->fd() >= 0) {
                fds[n] = {cancel_->fd(), POLLIN, 0};
                kinds[n++] = 2;
            }
            if (!exited_ && pidfd_.get() >= 0) {
                fds[n] = {pidfd_.get(), POLLIN, 0};
                kinds[n++] = 3;
            }
            // Without a pidfd the exit is looked at once the pipes are done;
            // without an eventfd the cancellation is looked at each round.
            const bool look_at_exit = !exited_ && pidfd_.get() < 0;
            const bool pipes_done = streams_[0].fd.get() < 0 && streams_[1].fd.get() < 0;
            const bool blind = cancel_ && cancel_->fd() < 0;
            int timeout = (look_at_exit && (pipes_done || after_exit_)) || blind ? kExitPollMs : -1;
            if (exited_ && after_exit_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(exit_deadline_ -
                                                                               std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    if (close_after_exit_) {
                        // What the command left holding the pipes would run
                        // on unlisted once the run is over: it ends with it.
                        end_group();
                    } else {
                        drain_in_background();
                    }
                    break;
                }
                const int left_ms = static_cast<int>(left.count());
                timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
            }
            if (give_up_at_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up_at_ -
                                                                               std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    end_group();
                    return IoError::from_errno(ETIMEDOUT);
                }
                const int left_ms = static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()));
                timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
            }
            const int ready = ::poll(fds, n, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                end_group();
                return IoError::from_errno(error);
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                if (kinds[i] == 2) {
                    end_group();
                    return IoError::from_errno(ECANCELED);
                }
                if (kinds[i] == 3) {
                    collect(0);
                    continue;
                }
                Stream& s = streams_[kinds[i]];
                const ssize_t got = ::read(s.fd.get(), buf.data(), buf.size());
                if (got > 0) {
                    s.take(buf.data(), static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    s.fd.reset();
                }
            }
            if (look_at_exit) collect(WNOHANG);
        }
        return status_;
    }

private:
    void collect(int flags) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            exited_ = true;
            status_ = status;
            if (after_exit_) exit_deadline_ = std::chrono::steady_clock::now() + *after_exit_;
        }
    }

    // Whoever still holds the streams (a child the command left running)
    // keeps them; nobody waits for it.
    void drain_in_background() {
        std::thread(drain, std::move(streams_[0].fd), std::move(streams_[1].fd)).detach();
    }

    void end_group() {
        ::kill(-pid_, SIGKILL);
        streams_[0].fd.reset();
        streams_[1].fd.reset();
        if (!exited_) {
            int status = 0;
            reap(pid_, status);
            exited_ = true;
        }
    }

    pid_t pid_;
    Stream streams_[2];
    const Cancellation* cancel_;
    std::optional<std::chrono::milliseconds> after_exit_;
    bool close_after_exit_ = false;
    std::chrono::steady_clock::time_point exit_deadline_;
    std::optional<std::chrono::steady_clock::time_point> give_up_at_;
    Fd pidfd_;
    bool exited_ = false;
    int status_ = 0;
};

class LinuxLauncher final : public Launcher {
public:
    Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& environment) override {
        return run_with(argv, environment, RunOptions{});
    }

    Result<ProcessOutput> run_with(const std::vector<std::string>& argv, const Environment& environment,
                                   const RunOptions& options) override {
        if (options.cancellation && options.cancellation->cancelled()) return IoError::from_errno(ECANCELED);
        auto out = make_pipe();
        if (!out) return out.take_error();
        auto err = make_pipe();
        if (!err) return err.take_error();
        auto pid = spawn(argv, environment, options.working_dir, out->write.get(), err->write.get(), true);
        out->write.reset();
        err->write.reset();
        if (!pid) return pid.take_error();
        const RunningGroup running(*pid);

        ProcessOutput result;
        Watch watch(*pid, Stream{std::move(out->read), &result.out, options.keep_bytes},
                    Stream{std::move(err->read), &result.err, options.keep_bytes}, options.cancellation.get(),
                    options.after_exit, options.close_after_exit, options.time_limit);
        auto status = watch.run();
        if (!status) return status.take_error();
        if (WIFSIGNALED(*status)) {
            result.exit_code = -1;
            result.signal = WTERMSIG(*status);
        } else {
            result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        }
        return result;
    }

    Result<void> start_detached(const std::vector<std::string>& argv, const Environment& environment) override {
        auto pid = spawn(argv, environment, std::nullopt, -1, -1, false);
        if (!pid) return pid.take_error();
        // Nobody waits for the program, but its exit must still be collected,
        // or it would stay behind as a zombie for the life of the process.
        std::thread([pid = *pid] {
            int status = 0;
            reap(pid, status);
        }).detach();
        return {};
    }

    Result<std::string> find_program(const std::string& name, const Environment& environment) override {
        if (name.empty() || holds_nul(name)) return IoError::from_errno(ENOENT);
        if (name.find('/') == std::string::npos) return search_path(name, environment);
        // As a start would fail: a path to anything but an executable
        // regular file (a folder, a document) may not be run.
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) return IoError::from_errno(ENOENT);
        if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, name.c_str(), X_OK, AT_EACCESS) != 0) {
            return IoError::from_errno(EACCES);
        }
        return name;
    }
};

}  // namespace

void stop_starting_children() {
    std::lock_guard lock(running_m());
    starts_stopped() = true;
}

void end_running_children(std::chrono::milliseconds grace) {
    const auto groups = running_now();
    if (groups.empty()) return;
    for (pid_t g : groups) ::kill(-g, SIGHUP);
    // A run leaves the list once its child is collected.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = running_now();
        if (std::none_of(left.begin(), left.end(),
                         [&](pid_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); })) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t g : running_now())
        if (std::find(groups.begin(), groups.end(), g) != groups.end()) ::kill(-g, SIGKILL);
}

Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Cancellation::~Cancellation() {
    if (fd_ >= 0) ::close(fd_);
}

void Cancellation::cancel() {
    if (cancelled_.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

bool Cancellation::cancelled() const { return cancelled_.load(); }

std::shared_ptr<Launcher> make_linux_launcher() { return std::make_shared<LinuxLauncher>(); }

}  // namespace talvo::platform::process
