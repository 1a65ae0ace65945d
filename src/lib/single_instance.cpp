#include "lib/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace talvo::lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";
constexpr std::string_view kNotShownAnswer = "not shown\n";
// How long a second start keeps calling while the first is between taking
// the lock and listening, or is still starting and has not answered.
constexpr auto kReachLimit = std::chrono::seconds(15);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A caller that says nothing for this long is dropped.
constexpr int kRequestLimitMs = 2000;

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// /tmp/talvo-<uid>, this user's alone; none when it is anything else.
std::optional<fs::path> private_tmp_folder() {
    const fs::path dir = fmt::format("/tmp/talvo-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return dir;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line, read within `limit_ms`; none when the peer says nothing whole.
std::optional<std::string> read_line(int fd, int limit_ms) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (line.size() < 64) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.push_back(c);
        if (c == '\n') return line;
    }
    return std::nullopt;
}

// Asks the talvo listening at `path` to show its window. The answer, or
// the reason there was none.
struct Call {
    bool connected = false;
    bool shown = false;
    std::string failure;
};

Call ask_to_show(const fs::path& path) {
    Call call;
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
        call.failure = "no socket address for " + path.string();
        return call;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        call.failure = os_error(errno);
        return call;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        call.failure = os_error(errno);
        ::close(fd);
        return call;
    }
    call.connected = true;
    if (!write_all(fd, kShowRequest)) {
        call.failure = os_error(errno);
    } else {
        const auto answer = read_line(fd, static_cast<int>(std::chrono::milliseconds(kReachLimit).count()));
        call.shown = answer == kShownAnswer;
        if (!call.shown) call.failure = answer ? "it could not show its window" : "it did not answer";
    }
    ::close(fd);
    return call;
}

bool try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

struct InstanceLock::Parts {
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    fs::path socket_path;
    std::mutex m;
    std::function<bool()> show;
    std::thread thread;

    ~Parts() {
        // The socket goes while the lock is still held: never a successor's.
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket_path.c_str());
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void answer(int fd) {
        ucred peer{};
        socklen_t size = sizeof peer;
        // Only this user's own programs may ask.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) return;
        if (read_line(fd, kRequestLimitMs) != kShowRequest) return;
        bool shown = false;
        {
            std::lock_guard lock(m);
            if (show) shown = show();
        }
        (void)write_all(fd, shown ? kShownAnswer : kNotShownAnswer);
    }

    void listen_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

InstanceLock::~InstanceLock() { stop_serving(); }

void InstanceLock::serve(std::function<bool()> show) {
    {
        std::lock_guard lock(parts_->m);
        parts_->show = std::move(show);
    }
    if (parts_->listen_fd < 0 || parts_->thread.joinable()) return;
    if (::pipe2(parts_->wake, O_CLOEXEC) != 0) return;
    parts_->thread = std::thread([p = parts_.get()] { p->listen_loop(); });
}

void InstanceLock::stop_serving() {
    if (parts_->thread.joinable()) {
        const char c = 1;
        (void)!::write(parts_->wake[1], &c, 1);
        parts_->thread.join();
    }
    // Nobody answers from here on: a start meanwhile finds no socket and
    // waits for the lock instead of calling an ending talvo that stays silent.
    if (parts_->listen_fd >= 0) {
        ::close(parts_->listen_fd);
        ::unlink(parts_->socket_path.c_str());
        parts_->listen_fd = -1;
    }
    std::lock_guard lock(parts_->m);
    parts_->show = nullptr;
}

fs::path instance_socket_path(const fs::path& data_dir, const std::optional<fs::path>& runtime_dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(data_dir, ec);
    if (ec) key = data_dir;
    const std::string name = fmt::format("talvo-{:016x}.sock", fnv1a(key.string()));
    sockaddr_un addr{};
    if (runtime_dir && fill_address(*runtime_dir / name, addr)) return *runtime_dir / name;
    if (auto tmp = private_tmp_folder()) return *tmp / name;
    return {};
}

InstanceClaim claim_data_folder(const fs::path& data_dir, const std::optional<fs::path>& runtime_dir) {
    InstanceClaim claim;
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec)) {
        fs::create_directories(data_dir, ec);
        if (ec) return claim;  // the setup step reports the folder
        fs::permissions(data_dir, fs::perms::owner_all, ec);
    }
    const fs::path lock_path = data_dir / kInstanceLockFile;
    const fs::path socket_path = instance_socket_path(data_dir, runtime_dir);
    // Without the lock nothing tells whether another talvo uses the folder:
    // one that listens is shown, else this start ends and says why.
    auto unlockable = [&](const std::string& why) {
        if (ask_to_show(socket_path).shown) {
            claim.exit_status = 0;
            claim.line = fmt::format("talvo 已在运行（数据文件夹 {}），已显示它的主窗口", data_dir.string());
        } else {
            claim.exit_status = 1;
            claim.line = fmt::format(
                "无法锁定数据文件夹 {}（{}：{}），不能确定没有另一个 talvo 在使用它。本次启动不读写任何文件，就此结束",
                data_dir.string(), lock_path.string(), why);
        }
    };
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        unlockable(errno == ELOOP ? "它是一个符号链接" : os_error(errno));
        return claim;
    }
    auto parts = std::make_unique<InstanceLock::Parts>();
    parts->lock_fd = fd;
    parts->socket_path = socket_path;

    const auto until = std::chrono::steady_clock::now() + kReachLimit;
    std::string failure = "it does not listen";
    for (;;) {
        if (try_lock(fd)) break;
        if (errno != EWOULDBLOCK) {
            unlockable(os_error(errno));
            return claim;
        }
        // Held: the talvo that holds it is asked to show itself.
        auto call = ask_to_show(parts->socket_path);
        if (call.shown) {
            claim.exit_status = 0;
            claim.line = fmt::format("talvo 已在运行（数据文件夹 {}），已显示它的主窗口", data_dir.string());
            return claim;
        }
        failure = call.failure;
        if (call.connected || std::chrono::steady_clock::now() >= until) {
            claim.exit_status = 1;
            claim.line = fmt::format("talvo 已在运行（数据文件夹 {}），但联系不上它：{}。本次启动不读写任何文件，就此结束",
                                     data_dir.string(), failure);
            return claim;
        }
        std::this_thread::sleep_for(kRetryPause);
    }

    // Ours. A socket left at the address is a talvo's that ended without
    // removing it: whoever listened there held this lock.
    sockaddr_un addr{};
    if (fill_address(parts->socket_path, addr)) {
        ::unlink(parts->socket_path.c_str());
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0) {
            parts->listen_fd = s;
        } else if (s >= 0) {
            ::close(s);
        }
    }
    claim.lock = std::make_unique<InstanceLock>(std::move(parts));
    return claim;
}

}  // namespace talvo::lib
