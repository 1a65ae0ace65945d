#include "data_collector/writer/record_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "config/error.hpp"

namespace talvo::data_collector {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::data_collector::writer";

// The text a reader of UTF-8 gives for other bytes.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string os_error(int code) { return IoError::from_errno(code).text; }

// One per data-collection folder.
struct Folder {
    std::mutex mutex;
    // Whether leftovers of earlier processes were looked for; under `mutex`.
    bool swept = false;
};

Folder& folder_of(const fs::path& dir) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<Folder>> registry;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(dir, ec);
    if (ec) key = fs::absolute(dir, ec).lexically_normal();
    std::string text = key.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[text];
    if (!slot) slot = std::make_unique<Folder>();
    return *slot;
}

// The files that are replaced whole, through a temporary file beside them.
constexpr std::string_view kReplacedFiles[] = {kJudgeSamplesFile};

// The temporary file's name for one replacement of `file`.
std::string temp_name(std::string_view file) { return fmt::format(".{}.{}.tmp", file, uuid_v4()); }

// Whether `name` is one of those temporary files.
bool is_temp_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
    for (std::string_view file : kReplacedFiles) {
        if (name.substr(1).starts_with(file) && name.size() > 1 + file.size() + 4 && name[1 + file.size()] == '.')
            return true;
    }
    return false;
}

// Removes the temporary files of replacements that never finished (a
// process killed before its rename); the caller holds the folder's lock, so
// no replacement of this process is under way.
void sweep_leftovers(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (!is_temp_name(name) || !it->is_regular_file(ec)) continue;
        if (::unlink(it->path().c_str()) == 0) log::info(kLog, "removed an unfinished rewrite's leftover {}", name);
    }
}

bool file_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Writes everything, going on after a short write. False with errno set.
bool write_all(int fd, std::string_view data, std::size_t& written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole file as UTF-8 text, or the system's error text.
bool read_text(const fs::path& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = os_error(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = os_error(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(out)) {
        error = kNotUtf8;
        return false;
    }
    return true;
}

// Lines split at "\n"; a "\r" right before it belongs to the line end; the
// last line needs no line end, and a final one adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

StoreStatus append_locked(const fs::path& dir, std::string_view file, std::string_view line) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return StoreStatus::failure(fmt::format("create data dir: {}", os_error(ec.value())));
    const fs::path path = dir / file;
    // Readable too: the last byte tells whether the file ends a line.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return StoreStatus::failure(fmt::format("open {}: {}", file, os_error(errno)));

    std::string out;
    out.reserve(line.size() + 2);
    struct stat st {};
    off_t size = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = st.st_size;
        char last = '\n';
        if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') out += '\n';
    }
    out += line;
    out += '\n';

    std::size_t written = 0;
    if (!write_all(fd, out, written)) {
        const int code = errno;
        // Half a line would swallow the next record: take it back.
        if (written > 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, size);
        ::close(fd);
        return StoreStatus::failure(fmt::format("write {}: {}", file, os_error(code)));
    }
    ::close(fd);
    return {};
}

template <class T, class Parse>
StoreRead<T> read_locked(const DataDirLock& held, std::string_view file, Parse parse) {
    StoreRead<T> result;
    const fs::path path = held.dir() / file;
    if (!file_exists(path)) return result;
    std::string text, error;
    if (!read_text(path, text, error)) {
        result.error = fmt::format("read {}: {}", file, error);
        return result;
    }
    for (std::string_view line : split_lines(text)) {
        if (is_white_space_only(line)) continue;
        auto parsed = parse(line);
        if (!parsed) {
            log::warn(kLog, "skip malformed line in {}: {}", file, parsed.error());
            continue;
        }
        result.records.push_back(std::move(parsed).value());
    }
    return result;
}

// Replaces the file by a new one holding `content`: written and synced under
// another name first, so the old content stays whole until the rename.
bool replace_file(const fs::path& dir, std::string_view file, std::string_view content, std::string& error) {
    const fs::path target = dir / file;
    const fs::path temp = dir / temp_name(file);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = os_error(errno);
        return false;
    }
    std::size_t written = 0;
    bool ok = write_all(fd, content, written) && ::fsync(fd) == 0;
    int code = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = os_error(code);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

DataDirLock::DataDirLock(fs::path dir) : dir_(std::move(dir)) {
    Folder& folder = folder_of(dir_);
    lock_ = std::unique_lock(folder.mutex);
    if (!folder.swept) {
        sweep_leftovers(dir_);
        folder.swept = true;
    }
}

StoreStatus append_jsonl(const fs::path& dir, std::string_view file, std::string_view line) {
    DataDirLock held(dir);
    return append_locked(dir, file, line);
}

StoreStatus append_session(const fs::path& dir, const SessionRecord& record) {
    return append_jsonl(dir, kSessionsFile, serialize_session_record(record));
}

StoreStatus append_judge_sample(const fs::path& dir, const JudgeSample& sample) {
    return append_jsonl(dir, kJudgeSamplesFile, serialize_judge_sample(sample));
}

StoreStatus append_correction(const fs::path& dir, const CorrectionPair& pair) {
    return append_jsonl(dir, kCorrectionsFile, serialize_correction_pair(pair));
}

StoreRead<SessionRecord> read_sessions(const DataDirLock& held) {
    return read_locked<SessionRecord>(held, kSessionsFile, session_record_from_str);
}

StoreRead<JudgeSample> read_judge_samples(const DataDirLock& held) {
    return read_locked<JudgeSample>(held, kJudgeSamplesFile, judge_sample_from_str);
}

StoreRead<CorrectionPair> read_corrections(const DataDirLock& held) {
    return read_locked<CorrectionPair>(held, kCorrectionsFile, correction_pair_from_str);
}

StoreRead<SessionRecord> read_sessions(const fs::path& dir) { return read_sessions(DataDirLock(dir)); }
StoreRead<JudgeSample> read_judge_samples(const fs::path& dir) { return read_judge_samples(DataDirLock(dir)); }
StoreRead<CorrectionPair> read_corrections(const fs::path& dir) { return read_corrections(DataDirLock(dir)); }

StoreStatus clear_collected_files(const DataDirLock& held) {
    const fs::path& dir = held.dir();
    sweep_leftovers(dir);
    static constexpr std::string_view kFiles[] = {kSessionsFile, kJudgeSamplesFile, kCorrectionsFile, kLatencyFile};
    for (std::string_view file : kFiles) {
        const fs::path path = dir / file;
        if (!file_exists(path)) continue;
        if (::unlink(path.c_str()) != 0) return StoreStatus::failure(fmt::format("remove {}: {}", file, os_error(errno)));
    }
    return {};
}

StoreStatus clear_collected_files(const fs::path& dir) { return clear_collected_files(DataDirLock(dir)); }

StoreStatus mark_undo(const fs::path& dir, const std::vector<std::string>& words) {
    if (words.empty()) return {};
    DataDirLock held(dir);
    const fs::path path = dir / kJudgeSamplesFile;
    if (!file_exists(path)) return {};
    std::string text, error;
    if (!read_text(path, text, error)) return StoreStatus::failure(fmt::format("read judge_samples for undo: {}", error));

    const std::vector<std::string_view> lines = split_lines(text);
    const std::set<std::string> undone(words.begin(), words.end());
    std::optional<std::size_t> marked;
    std::string replacement;
    for (std::size_t i = lines.size(); i-- > 0;) {
        auto sample = judge_sample_from_str(lines[i]);
        if (!sample) continue;
        const std::set<std::string> accepted(sample->accepted_words.begin(), sample->accepted_words.end());
        if (accepted != undone) continue;
        sample.value().user_undone = true;
        replacement = serialize_judge_sample(*sample);
        marked = i;
        break;
    }
    if (!marked) return {};

    std::string content;
    content.reserve(text.size() + replacement.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        content += i == *marked ? std::string_view(replacement) : lines[i];
        content += '\n';
    }
    if (!replace_file(dir, kJudgeSamplesFile, content, error))
        return StoreStatus::failure(fmt::format("write judge_samples undo: {}", error));
    return {};
}

}  // namespace talvo::data_collector
