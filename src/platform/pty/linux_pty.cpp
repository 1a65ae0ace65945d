// Pseudo-terminals on Linux: forkpty's steps taken one by one, so the
// controlling side is close-on-exec from its first moment (no program that
// another thread starts meanwhile inherits it), and the child's setup can
// report a failed exec.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/pty/pty.hpp"

namespace talvo::platform::pty {

namespace {

// How long the session's programs have to end on the hang-up before they
// are killed.
constexpr auto kHangUpGrace = std::chrono::milliseconds(1000);

// The process groups with a live member in the session `leader` leads: the
// shell's own, the foreground job's and every background job's (a program
// that started a session of its own has left it).
std::vector<pid_t> session_groups(pid_t leader) {
    std::vector<pid_t> groups;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid pgrp session ...": comm may hold blanks.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (!(rest >> state >> ppid >> pgrp >> session)) continue;
        if (session != leader || state == 'Z' || state == 'X') continue;
        if (std::find(groups.begin(), groups.end(), pgrp) == groups.end()) groups.push_back(static_cast<pid_t>(pgrp));
    }
    return groups;
}

void signal_groups(const std::vector<pid_t>& groups, int signal) {
    for (pid_t g : groups)
        if (g > 0) ::kill(-g, signal);
}

using Fd = UniqueFd;

// Moves a descriptor above the three standard ones, so the child's dup2()
// onto 0, 1 and 2 cannot overwrite it (a process started without them hands
// out those numbers first).
Result<Fd> above_standard(Fd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return IoError::from_errno(errno);
    return Fd(moved);
}

class LinuxPty final : public Pty {
public:
    LinuxPty(Fd master, Fd wake, Fd cancel, pid_t pid)
        : master_(std::move(master)), wake_(std::move(wake)), cancel_(std::move(cancel)), pid_(pid) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            if (closed_.load()) return std::size_t{0};
            pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return IoError::from_errno(errno);
            }
            if (fds[1].revents != 0 || closed_.load()) return std::size_t{0};
            const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            // The controlling side never blocks: nothing to read after all.
            if (errno == EINTR || errno == EAGAIN) continue;
            // EIO: nothing holds the terminal's side any more.
            if (errno == EIO) return std::size_t{0};
            return IoError::from_errno(errno);
        }
    }

    Result<void> write_all(std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            if (closed_.load()) return IoError::from_errno(EBADF);
            const ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return IoError::from_errno(errno);
            // The program reads nothing: wait for room without holding
            // anything the terminal's other operations need.
            pollfd fds[3] = {{master_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return IoError::from_errno(errno);
            if (fds[1].revents != 0) return IoError::from_errno(EBADF);
            // Nothing holds the terminal's side any more: no room will come.
            if (fds[0].revents & (POLLHUP | POLLERR)) return IoError::from_errno(EIO);
            if (fds[2].revents != 0) {
                take_cancel();
                return IoError::from_errno(ECANCELED);
            }
        }
        return {};
    }

    void cancel_write() override {
        const std::uint64_t one = 1;
        (void)!::write(cancel_.get(), &one, sizeof one);
    }

    void discard_input() override {
        take_cancel();
        // The unread input lies on the program's side; flushing it there is
        // what the terminal itself does on an interrupt.
        char name[128];
        if (::ptsname_r(master_.get(), name, sizeof name) != 0) return;
        Fd side(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (side.get() >= 0) (void)::tcflush(side.get(), TCIFLUSH);
    }

    bool interrupts(std::uint8_t byte) const override {
        termios t{};
        if (::tcgetattr(master_.get(), &t) != 0) return false;
        if (!(t.c_lflag & ISIG) || (t.c_lflag & NOFLSH)) return false;
        for (const int key : {VINTR, VQUIT, VSUSP}) {
            if (t.c_cc[key] != _POSIX_VDISABLE && t.c_cc[key] == byte) return true;
        }
        return false;
    }

    Result<void> resize(Size size) override {
        winsize ws{};
        ws.ws_row = size.rows;
        ws.ws_col = size.cols;
        if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return IoError::from_errno(errno);
        return {};
    }

    void close() override {
        closed_.store(true);
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    void kill() override {
        std::lock_guard lock(reap_m_);
        if (reaped_) return;
        // What a terminal's hang-up does, to every group of the shell's
        // session (the foreground job and the background ones, stopped ones
        // woken to hear it); whatever outlives the grace is killed. The
        // session's id stays ours until the shell is reaped below.
        auto groups = session_groups(pid_);
        if (std::find(groups.begin(), groups.end(), pid_) == groups.end()) groups.push_back(pid_);
        signal_groups(groups, SIGHUP);
        signal_groups(groups, SIGCONT);
        const auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
        // An ended program is a zombie, which session_groups leaves out.
        while (!session_groups(pid_).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        signal_groups(session_groups(pid_), SIGKILL);
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

    int process_id() const override { return pid_; }

private:
    void take_cancel() {
        std::uint64_t count = 0;
        (void)!::read(cancel_.get(), &count, sizeof count);
    }

    Fd master_;
    Fd wake_;    // close(): every wait ends
    Fd cancel_;  // cancel_write(): a write's wait ends
    const pid_t pid_;
    std::atomic<bool> closed_{false};
    std::mutex reap_m_;
    bool reaped_ = false;
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// After fork(), in the child: only async-signal-safe calls until exec.
[[noreturn]] void become_program(int slave, int report, const char* program, char* const* argv, char* const* envp,
                                 const char* folder) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // Nothing of ours but the report pipe reaches the program.
    ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, UINT_MAX, 0);
    if (folder) (void)::chdir(folder);
    ::execve(program, argv, envp);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

class LinuxPtySystem final : public PtySystem {
public:
    Result<std::shared_ptr<Pty>> spawn(const Command& command, Size size) override {
        Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master.get() < 0) return IoError::from_errno(errno);
        if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return IoError::from_errno(errno);
        char name[128];
        if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return IoError::from_errno(rc);
        Fd opened(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (opened.get() < 0) return IoError::from_errno(errno);
        auto slave = above_standard(std::move(opened));
        if (!slave) return slave.take_error();
        winsize ws{};
        ws.ws_row = size.rows;
        ws.ws_col = size.cols;
        if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return IoError::from_errno(errno);

        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return IoError::from_errno(errno);
        Fd report_read(pipe_fds[0]);
        auto report_write = above_standard(Fd(pipe_fds[1]));
        if (!report_write) return report_write.take_error();
        Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) return IoError::from_errno(errno);
        Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (cancel.get() < 0) return IoError::from_errno(errno);
        // Writes wait in poll(), where close() and cancel_write() reach them.
        if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0) {
            return IoError::from_errno(errno);
        }

        // Everything the child reads is built before fork().
        process::Environment env = command.environment;
        env.set("TERM", kTerminalType);
        std::string folder;
        if (auto home = env.get("HOME"); home && !home->empty()) {
            std::error_code ec;
            if (std::filesystem::is_directory(*home, ec)) folder = *home;
        }
        std::vector<std::string> args{command.program};
        args.insert(args.end(), command.args.begin(), command.args.end());
        std::vector<std::string> entries = env.entries();
        auto c_args = c_strings(args);
        auto c_env = c_strings(entries);

        const pid_t pid = ::fork();
        if (pid < 0) return IoError::from_errno(errno);
        if (pid == 0) {
            become_program(slave->get(), report_write->get(), command.program.c_str(), c_args.data(), c_env.data(),
                           folder.empty() ? nullptr : folder.c_str());
        }
        slave->reset();
        report_write->reset();
        int exec_error = 0;
        ssize_t n;
        do {
            n = ::read(report_read.get(), &exec_error, sizeof exec_error);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof exec_error)) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return IoError::from_errno(exec_error);
        }
        return std::shared_ptr<Pty>(
            std::make_shared<LinuxPty>(std::move(master), std::move(wake), std::move(cancel), pid));
    }
};

}  // namespace

std::shared_ptr<PtySystem> make_linux_pty_system() { return std::make_shared<LinuxPtySystem>(); }

std::string choose_shell(const std::function<bool(const std::string&)>& can_run) {
    static const std::string kBash = "/bin/bash";
    return can_run(kBash) ? kBash : std::string("/bin/sh");
}

std::string default_shell() {
    return choose_shell([](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; });
}

}  // namespace talvo::platform::pty
