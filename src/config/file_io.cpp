#include "config/file_io.hpp"

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Names tried by move_aside before it gives up: far more copies than anyone
// keeps, and a bound on the loop.
constexpr unsigned kMaxAsideNames = 1000;

// Names tried for a save's temporary file: a clash of 64 random bits is
// already next to impossible.
constexpr unsigned kMaxTempNames = 16;

// "<path>.<16 random hex digits>.tmp", created for this save alone, so that
// two saves of one file (in one process or two) never write into one
// temporary file.
Result<std::pair<fs::path, int>> open_unique_temp(const fs::path& path, unsigned mode) {
    for (unsigned attempt = 0; attempt < kMaxTempNames; ++attempt) {
        std::uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
            return IoError::from_errno(errno);
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        fs::path tmp = path;
        tmp += std::string(".") + hex + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return std::pair{std::move(tmp), fd};
        if (errno != EEXIST) return IoError::from_errno(errno);
    }
    return IoError::from_errno(EEXIST);
}

// Writes all of `data`, retrying interrupted writes; closes fd either way.
Result<void> write_all_and_close(int fd, std::string_view data, bool sync) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return IoError::from_errno(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return IoError::from_errno(err);
    }
    if (::close(fd) != 0) return IoError::from_errno(errno);
    return {};
}

}  // namespace

Result<std::string> read_utf8_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::from_errno(errno);
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return IoError::from_errno(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(data)) return IoError::other(std::string(kNotUtf8));
    return data;
}

Result<void> write_file(const fs::path& path, std::string_view data, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return IoError::from_errno(errno);
    return write_all_and_close(fd, data, false);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view data, unsigned mode,
                                   const std::function<void()>& before_rename) {
    auto opened = open_unique_temp(path, mode);
    if (!opened) return opened.take_error();
    auto [tmp, fd] = std::move(*opened);
    auto written = write_all_and_close(fd, data, true);
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (before_rename) before_rename();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return IoError::from_errno(err);
    }
    return {};
}

bool is_save_temporary(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kHex = 16;
    if (name.size() < 1 + 1 + kHex + kSuffix.size() || !name.ends_with(kSuffix)) return false;
    const std::string_view hex = name.substr(name.size() - kSuffix.size() - kHex, kHex);
    if (name[name.size() - kSuffix.size() - kHex - 1] != '.') return false;
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::size_t sweep_save_temporaries(const fs::path& dir, fs::file_time_type older_than) {
    std::size_t removed = 0;
    std::error_code ec;
    // Symbolic links are not followed: only talvo's own folders are swept.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!is_save_temporary(it->path().filename().string())) continue;
        std::error_code e;
        if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
        const auto changed = it->last_write_time(e);
        if (e || changed >= older_than) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Result<fs::path> move_aside(const fs::path& path, std::string_view suffix) {
    for (unsigned n = 1; n <= kMaxAsideNames; ++n) {
        fs::path aside = path;
        aside += std::string(suffix);
        if (n > 1) aside += "." + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        const int err = errno;
        if (err == EEXIST) continue;
        if (err != EINVAL && err != ENOSYS) return IoError::from_errno(err);
        // A file system without the no-replace rename: look first, then rename.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        if (::rename(path.c_str(), aside.c_str()) != 0) return IoError::from_errno(errno);
        return aside;
    }
    return IoError::from_errno(EEXIST);
}

}  // namespace talvo
