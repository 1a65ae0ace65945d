#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

bool write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Without root the process becomes root of a user namespace of its own,
// which may then make the network and mount namespaces.
std::optional<std::string> own_user_namespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return failed("user namespace");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        return failed("user namespace maps");
    }
    return std::nullopt;
}

std::optional<std::string> loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = failed("loopback flags");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = failed("loopback up");
    }
    ::close(fd);
    return error;
}

// Mounts made here stay in this process's mount namespace: nothing reaches
// the machine's own /etc/hosts.
std::optional<std::string> private_hosts(const std::vector<std::string>& hosts) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    std::string folder = (fs::temp_directory_path() / "talvo-hosts-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return failed("hosts folder");
    const fs::path file = fs::path(folder) / "hosts";
    {
        std::ofstream out(file);
        out << "127.0.0.1 localhost\n::1 localhost\n";
        for (const auto& h : hosts) out << "127.0.0.1 " << h << "\n";
    }
    const bool mounted = ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const std::string error = mounted ? std::string() : failed("hosts");
    // The mount holds the file; the folder can go.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!mounted) return error;
    return std::nullopt;
}

std::optional<std::string> enter(const std::vector<std::string>& hosts) {
    if (::geteuid() != 0) {
        if (auto error = own_user_namespace()) return error;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("network and mount namespaces");
    if (auto error = loopback_up()) return error;
    return private_hosts(hosts);
}

}  // namespace

bool enter_private_network(const std::vector<std::string>& hosts, std::string& why_not) {
    static const std::optional<std::string> outcome = enter(hosts);
    if (outcome) why_not = "no private network: " + *outcome;
    return !outcome;
}

}  // namespace talvo::test
