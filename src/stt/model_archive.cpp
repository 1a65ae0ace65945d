#include "stt/model_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace talvo::stt {
namespace fs = std::filesystem;
namespace {

// Read size of the compressed archive.
constexpr size_t kReadBlock = 8 * 1024;

// libarchive's own guards: no writing through a symbolic link, no ".." and
// no absolute paths. They judge paths relative to the working folder, which
// is why unpacking runs in a thread with a working folder of its own.
constexpr int kExtractFlags =
    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

AppError extract_error(std::string detail) {
    return AppError::stt(fmt::format("Failed to extract archive: {}", detail));
}

AppError extract_os_error(int code) { return extract_error(IoError::from_errno(code).text); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Splits a relative archive path into its components, dropping "." and
// empty ones; nothing for an absolute path or one with a ".." component.
std::optional<std::vector<std::string_view>> inside_components(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// A symbolic link stays inside when its target is relative and its ".."
// steps all lead, no more of them than folders above the link. Links written
// later are never followed (libarchive's guard), so every folder a link's
// path names is a real one and the count is exact.
bool link_stays_inside(const std::vector<std::string_view>& link_path, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    const size_t depth = link_path.empty() ? 0 : link_path.size() - 1;
    size_t ups = 0;
    bool named = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const auto part = target.substr(start, end - start);
        if (part == "..") {
            if (named) return false;
            ++ups;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        start = end + 1;
    }
    return ups <= depth;
}

// The entry for the unpacking folder itself ("./"), which adds nothing.
bool names_root(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return false;
    const auto parts = inside_components(raw);
    return parts && parts->empty() && archive_entry_filetype(entry) == AE_IFDIR;
}

// Our own checks of one entry before libarchive sees it; the reason when it
// must not be unpacked.
std::optional<std::string> refuse_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::string("an entry has no readable path");
    const std::string_view path(raw);
    if (!path.empty() && path.front() == '/') return fmt::format("absolute path in archive: {}", path);
    const auto parts = inside_components(path);
    if (!parts || parts->empty()) return fmt::format("path leads outside the folder: {}", path);

    // A hard link entry (its type flag, whatever file type the reader gives
    // it) would be made with link(), which takes an in-tree symbolic link as
    // it is and so can move it to where its ".." steps lead outside. No model
    // archive holds hard links: every one is refused.
    if (const char* hard = archive_entry_hardlink(entry)) {
        return fmt::format("hard link in archive: {} -> {}", path, hard);
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return std::nullopt;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_stays_inside(*parts, target)) {
                return fmt::format("link points outside the folder: {} -> {}", path, target ? target : "");
            }
            return std::nullopt;
        }
        case AE_IFCHR:
        case AE_IFBLK:
        case AE_IFIFO:
        case AE_IFSOCK:
            return fmt::format("device, FIFO or socket entry in archive: {}", path);
        default:
            return fmt::format("entry of an unknown type in archive: {}", path);
    }
}

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Set from another thread: the unpacking ends at the next block.
struct Stop {
    const std::atomic<bool>* flag = nullptr;
    std::string_view error;
    bool requested() const { return flag && flag->load(); }
};

Result<void> copy_data(archive* in, archive* out, const Stop& stop) {
    for (;;) {
        if (stop.requested()) return fail(AppError::stt(std::string(stop.error)));
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail(extract_error(archive_text(in)));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
            return fail(extract_error(archive_text(out)));
        }
    }
}

// Unpacks every entry relative to the working folder.
Result<void> unpack_here(int archive_fd, const Stop& stop) {
    struct Reader {
        archive* a = archive_read_new();
        ~Reader() { archive_read_free(a); }
    } reader;
    struct Writer {
        archive* a = archive_write_disk_new();
        ~Writer() { archive_write_free(a); }
    } writer;
    if (reader.a == nullptr || writer.a == nullptr) return fail(extract_error("out of memory"));
    archive_read_support_filter_bzip2(reader.a);
    archive_read_support_format_tar(reader.a);
    archive_write_disk_set_options(writer.a, kExtractFlags);
    if (archive_read_open_fd(reader.a, archive_fd, kReadBlock) != ARCHIVE_OK) {
        return fail(extract_error(archive_text(reader.a)));
    }
    for (;;) {
        if (stop.requested()) return fail(AppError::stt(std::string(stop.error)));
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(extract_error(archive_text(reader.a)));
        if (names_root(entry)) continue;
        if (auto why = refuse_entry(entry)) return fail(extract_error(std::move(*why)));
        if (archive_write_header(writer.a, entry) < ARCHIVE_WARN) return fail(extract_error(archive_text(writer.a)));
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader.a, writer.a, stop); !copied) return copied;
        }
        if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN) return fail(extract_error(archive_text(writer.a)));
    }
    if (archive_write_close(writer.a) < ARCHIVE_WARN) return fail(extract_error(archive_text(writer.a)));
    return {};
}

// The thread gets a working folder of its own (unshare(CLONE_FS)), so moving
// it into the destination does not move any other thread's.
Result<void> unpack_into(int archive_fd, int destination_fd, const Stop& stop) {
    if (::unshare(CLONE_FS) != 0) return fail(extract_os_error(errno));
    if (::fchdir(destination_fd) != 0) return fail(extract_os_error(errno));
    return unpack_here(archive_fd, stop);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

Result<void> extract_archive(const fs::path& archive, const fs::path& destination, const std::atomic<bool>* stop,
                             std::string_view stopped_error) {
    Fd in{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail(AppError::stt(fmt::format("Failed to open archive: {}", IoError::from_errno(errno).text)));
    Fd dest{::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dest.fd < 0) return fail(extract_os_error(errno));

    Result<void> result;
    try {
        std::thread worker([&] { result = unpack_into(in.fd, dest.fd, Stop{stop, stopped_error}); });
        worker.join();
    } catch (const std::system_error& e) {
        return fail(extract_error(e.what()));
    }
    return result;
}

Result<void> replace_folder(const fs::path& staged, const fs::path& target) {
    fs::path previous = target;
    previous += ".old.tmp";
    std::error_code ec;
    bool had_previous = false;
    if (fs::exists(fs::symlink_status(target, ec))) {
        remove_quietly(previous);
        if (::rename(target.c_str(), previous.c_str()) != 0) return fail(extract_os_error(errno));
        had_previous = true;
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const int code = errno;
        if (had_previous) ::rename(previous.c_str(), target.c_str());
        return fail(extract_os_error(code));
    }
    if (had_previous) remove_quietly(previous);
    return {};
}

}  // namespace talvo::stt
