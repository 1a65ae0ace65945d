#include "tools/builtin/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/error.hpp"
#include "runtime/task.hpp"
#include "tools/builtin/private_places.hpp"
#include "tools/declarations.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmptyDirectory = "(empty directory)";
// The text of a blocking job that did not complete (it threw or was
// cancelled).
constexpr const char* kBackgroundFailed = "background task failed";

std::string missing(std::string_view argument) { return fmt::format("missing '{}' parameter", argument); }

std::string os_text(int code) { return IoError::from_errno(code).text; }

// A path the system would read only up to its NUL: refused before any
// call, with the launcher's text.
std::optional<ToolOutcome> refuse_nul(const std::string& path, std::string_view prefix) {
    if (!holds_nul(path)) return std::nullopt;
    return ToolOutcome::failure(fmt::format("{}{}", prefix, kNulByteText));
}

// The path a tool works on ("~/" the home folder), or its failure.
struct ToolPath {
    std::string path;
    std::optional<ToolOutcome> failure;
};
ToolPath tool_path(const std::string& written, std::string_view prefix) {
    if (auto refused = refuse_nul(written, prefix)) return {{}, std::move(refused)};
    auto expanded = home_expanded_path(written);
    if (!expanded) return {{}, ToolOutcome::failure(fmt::format("{}{}", prefix, kNoHomeFolderText))};
    auto absolute = absolute_path(*expanded);
    if (!absolute) return {{}, ToolOutcome::failure(fmt::format("{}{}", prefix, kNoWorkingFolderText))};
    return {std::move(*absolute), std::nullopt};
}

// A private place answers as a file the system will not let us read.
const std::string kRefused = os_text(EACCES);

// Runs `job` (giving a ToolOutcome) on the blocking pool; a job that does
// not complete fails with `prefix` and the pool's text.
template <class F>
runtime::Task<ToolOutcome> on_pool(F job, std::string_view prefix) {
    auto joined = co_await runtime::spawn_blocking(std::move(job));
    if (!joined) co_return ToolOutcome::failure(fmt::format("{}{}", prefix, kBackgroundFailed));
    co_return std::move(joined).value();
}

class FileTool : public DeclaredTool {
protected:
    explicit FileTool(std::string_view name) : DeclaredTool(builtin_tool_declaration(name)) {}
};

// ---- list_directory ---------------------------------------------------------

struct Listing {
    std::vector<std::string> lines;
    std::optional<std::string> failure;
};

Listing list_entries(const std::string& path, const PrivatePlaces& places) {
    Listing out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        out.failure = fmt::format("cannot read directory: {}", os_text(errno));
        return out;
    }
    if (places.refuses_opened(fd)) {
        ::close(fd);
        out.failure = fmt::format("cannot read directory: {}", kRefused);
        return out;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        out.failure = fmt::format("cannot read directory: {}", os_text(error));
        return out;
    }
    const int dir_fd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                out.failure = fmt::format("error reading entry: {}", os_text(errno));
                out.lines.clear();
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A link is never a folder here, whatever it points at; an entry
        // whose type cannot be read counts as a file.
        bool folder = false;
        if (entry->d_type != DT_UNKNOWN) {
            folder = entry->d_type == DT_DIR;
        } else {
            struct stat st {};
            folder = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        std::string line = utf8_lossy(name);
        if (folder) line += '/';
        out.lines.push_back(std::move(line));
    }
    ::closedir(dir);
    return out;
}

class ListDirectoryTool final : public FileTool {
public:
    explicit ListDirectoryTool(std::shared_ptr<const PrivatePlaces> places)
        : FileTool("list_directory"), places_(std::move(places)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* arg = string_argument(args, "path");
        if (!arg) co_return ToolOutcome::failure(missing("path"));
        auto given = tool_path(*arg, "cannot read directory: ");
        if (given.failure) co_return std::move(*given.failure);
        std::string path = std::move(given.path);
        // A private place answers alike whether or not it is there.
        if (places_->refuses_path(path)) co_return ToolOutcome::failure(fmt::format("cannot read directory: {}", kRefused));
        // Two short checks on the calling task; a broken link does not exist.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) co_return ToolOutcome::failure(fmt::format("path does not exist: {}", path));
        if (!S_ISDIR(st.st_mode)) co_return ToolOutcome::failure(fmt::format("path is not a directory: {}", path));

        auto job = [path, places = places_] {
            Listing listing = list_entries(path, *places);
            if (listing.failure) return ToolOutcome::failure(std::move(*listing.failure));
            if (listing.lines.empty()) return ToolOutcome::success(kEmptyDirectory);
            // Byte order: std::string compares its chars as unsigned.
            std::sort(listing.lines.begin(), listing.lines.end());
            std::string text;
            std::size_t shown = 0;
            for (const std::string& line : listing.lines) {
                // Whole entries only, as many as the answer's bound takes.
                if (text.size() + line.size() + 1 > kLongestResultBytes) break;
                if (!text.empty()) text += '\n';
                text += line;
                ++shown;
            }
            if (shown < listing.lines.size()) {
                text += fmt::format("\n\n[cut: the first {} of {} entries are shown]", shown, listing.lines.size());
            }
            return ToolOutcome::success(std::move(text));
        };
        co_return co_await on_pool(std::move(job), "cannot read directory: ");
    }

private:
    std::shared_ptr<const PrivatePlaces> places_;
};

// ---- read_file --------------------------------------------------------------

std::string too_large(std::uint64_t size) {
    return fmt::format("file too large ({} bytes, max {} bytes)", size, kReadFileMaxBytes);
}

ToolOutcome read_text_file(const std::string& path, const PrivatePlaces& places) {
    // A private place answers alike whether or not it is there.
    if (places.refuses_path(path)) return ToolOutcome::failure(fmt::format("cannot access file: {}", kRefused));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ToolOutcome::failure(fmt::format("cannot access file: {}", os_text(errno)));
    // Only a regular file: a FIFO would block the read, a device never end it.
    if (!S_ISREG(st.st_mode)) return ToolOutcome::failure(fmt::format("path is not a file: {}", path));

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return ToolOutcome::failure(fmt::format("cannot read file: {}", os_text(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The path may have been replaced since it was looked at.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return ToolOutcome::failure(fmt::format("path is not a file: {}", path));
    }
    // Before its size: nothing of a private file is told.
    if (places.refuses_opened(fd)) return ToolOutcome::failure(fmt::format("cannot access file: {}", kRefused));
    if (static_cast<std::uint64_t>(st.st_size) > kReadFileMaxBytes) return ToolOutcome::failure(too_large(st.st_size));

    // One byte past the limit tells a file that grew beyond it.
    std::string text(kReadFileMaxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ToolOutcome::failure(fmt::format("cannot read file: {}", os_text(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kReadFileMaxBytes) {
        std::uint64_t size = got;
        if (::fstat(fd, &st) == 0) size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(st.st_size));
        return ToolOutcome::failure(too_large(size));
    }
    text.resize(got);
    if (!valid_utf8(text)) return ToolOutcome::failure("cannot read file: stream did not contain valid UTF-8");
    return ToolOutcome::success(std::move(text));
}

class ReadFileTool final : public FileTool {
public:
    explicit ReadFileTool(std::shared_ptr<const PrivatePlaces> places)
        : FileTool("read_file"), places_(std::move(places)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* arg = string_argument(args, "path");
        if (!arg) co_return ToolOutcome::failure(missing("path"));
        auto given = tool_path(*arg, "cannot access file: ");
        if (given.failure) co_return std::move(*given.failure);
        auto job = [path = std::move(given.path), places = places_] { return read_text_file(path, *places); };
        co_return co_await on_pool(std::move(job), "cannot access file: ");
    }

private:
    std::shared_ptr<const PrivatePlaces> places_;
};

// ---- write_file -------------------------------------------------------------

ToolOutcome write_text_file(const std::string& path, const std::string& content) {
    if (const auto parent = write_file_parent(path)) {
        std::error_code ec;
        fs::create_directories(*parent, ec);
        if (ec) return ToolOutcome::failure(fmt::format("cannot create parent directory: {}", os_text(ec.value())));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return ToolOutcome::failure(fmt::format("cannot write file: {}", os_text(errno)));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return ToolOutcome::failure(fmt::format("cannot write file: {}", os_text(error)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) {
        return ToolOutcome::failure(fmt::format("cannot write file: {}", os_text(errno)));
    }
    // Where it went, whatever folder the path was taken from.
    std::error_code ec;
    const fs::path written = fs::absolute(path, ec);
    return ToolOutcome::success(fmt::format("Written {} bytes to {}", content.size(), ec ? path : written.string()));
}

class WriteFileTool final : public FileTool {
public:
    WriteFileTool() : FileTool("write_file") {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* path = string_argument(args, "path");
        if (!path) co_return ToolOutcome::failure(missing("path"));
        const std::string* content = string_argument(args, "content");
        if (!content) co_return ToolOutcome::failure(missing("content"));
        auto given = tool_path(*path, "cannot write file: ");
        if (given.failure) co_return std::move(*given.failure);
        auto job = [path = std::move(given.path), content = *content] { return write_text_file(path, content); };
        co_return co_await on_pool(std::move(job), "cannot create parent directory: ");
    }
};

// ---- move_path --------------------------------------------------------------

class MovePathTool final : public FileTool {
public:
    MovePathTool() : FileTool("move_path") {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* source = string_argument(args, "source");
        if (!source) co_return ToolOutcome::failure(missing("source"));
        const std::string* destination = string_argument(args, "destination");
        if (!destination) co_return ToolOutcome::failure(missing("destination"));
        auto from = tool_path(*source, "cannot move: ");
        if (from.failure) co_return std::move(*from.failure);
        auto to = tool_path(*destination, "cannot move: ");
        if (to.failure) co_return std::move(*to.failure);
        // One rename: nothing copied, no folder made for the destination.
        auto job = [source = std::move(from.path), destination = std::move(to.path)] {
            if (::rename(source.c_str(), destination.c_str()) != 0) {
                return ToolOutcome::failure(fmt::format("cannot move: {}", os_text(errno)));
            }
            return ToolOutcome::success(fmt::format("Moved {} → {}", source, destination));
        };
        co_return co_await on_pool(std::move(job), "cannot move: ");
    }
};

// ---- delete_path ------------------------------------------------------------

ToolOutcome delete_any(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ToolOutcome::failure(fmt::format("cannot access path: {}", os_text(errno)));
    if (S_ISDIR(st.st_mode)) {
        // Follows no link: a link inside goes itself, and a link to a folder
        // given as the path is removed alone, also when written with a
        // trailing "/" (which would make the system look through it).
        std::string_view bare = path;
        while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
        struct stat own {};
        std::error_code ec;
        if (::lstat(std::string(bare).c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
            if (::unlink(std::string(bare).c_str()) != 0) ec.assign(errno, std::generic_category());
        } else {
            fs::remove_all(path, ec);
        }
        if (ec) return ToolOutcome::failure(fmt::format("cannot delete directory: {}", os_text(ec.value())));
    } else if (::unlink(path.c_str()) != 0) {
        return ToolOutcome::failure(fmt::format("cannot delete file: {}", os_text(errno)));
    }
    return ToolOutcome::success(fmt::format("Deleted {}", path));
}

// Why a folder may not be deleted, or none: it is the working folder or
// the home folder, or holds one of them. Told by identity, so no other
// name of it ("..", a link, a trailing "/.") passes. A link to one is
// removed alone, so it may go.
std::optional<std::string> kept_folder(const std::string& path) {
    std::string_view bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
    struct stat own {}, target {};
    if (::lstat(std::string(bare).c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return std::nullopt;
    std::error_code ec;
    const fs::path working = fs::current_path(ec);
    const std::optional<std::string> home = home_expanded_path("~");
    const std::pair<std::optional<fs::path>, const char*> kept[] = {
        {ec ? std::nullopt : std::optional<fs::path>(working), "the working folder"},
        {home ? std::optional<fs::path>(*home) : std::nullopt, "the home folder"},
    };
    auto same = [&](const fs::path& at) {
        struct stat st {};
        return ::stat(at.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
    };
    std::optional<std::string> holds;
    for (const auto& [folder, what] : kept) {
        if (!folder) continue;
        const fs::path real = fs::weakly_canonical(*folder, ec);
        if (ec) continue;
        if (same(real)) return fmt::format("{} is {}", path, what);
        for (fs::path at = real; !holds && at != at.parent_path();) {
            at = at.parent_path();
            if (same(at)) holds = fmt::format("{} holds {}", path, what);
        }
    }
    return holds;
}

class DeletePathTool final : public FileTool {
public:
    DeletePathTool() : FileTool("delete_path") {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* arg = string_argument(args, "path");
        if (!arg) co_return ToolOutcome::failure(missing("path"));
        auto given = tool_path(*arg, "cannot access path: ");
        if (given.failure) co_return std::move(*given.failure);
        auto job = [path = std::move(given.path)] {
            if (auto kept = kept_folder(path)) {
                return ToolOutcome::failure(fmt::format("cannot delete directory: {}", *kept));
            }
            return delete_any(path);
        };
        co_return co_await on_pool(std::move(job), "cannot access path: ");
    }
};

}  // namespace

std::optional<std::string> write_file_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos) return std::nullopt;
    std::string_view parent = path.substr(0, last);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

std::vector<std::unique_ptr<Tool>> make_file_tools(const PrivatePlaces& private_places) {
    std::vector<std::unique_ptr<Tool>> tools;
    // Shared with the jobs on the blocking pool, which may outlive a call.
    auto places = std::make_shared<const PrivatePlaces>(private_places);
    tools.push_back(std::make_unique<ListDirectoryTool>(places));
    tools.push_back(std::make_unique<ReadFileTool>(places));
    tools.push_back(std::make_unique<WriteFileTool>());
    tools.push_back(std::make_unique<MovePathTool>());
    tools.push_back(std::make_unique<DeletePathTool>());
    return tools;
}

}  // namespace talvo
