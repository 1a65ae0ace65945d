/*
 * Installs and removes the managed copy of lark-cli. An install downloads the archive into memory
 * from the first mirror whose bytes match the recorded digest, unpacks the one executable, puts it
 * in place by a rename and adds it to the user's PATH. The command wrappers run this work on the
 * blocking pool and drop the cached tool status after success. Two process-wide values, a running
 * flag and the current stage, keep installs apart and let a page show progress.
 */
#include "feishu/install.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/logging.hpp"
#include "config/json_writer.hpp"
#include "platform/http/http_client.hpp"

namespace talvo::feishu {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::feishu::installer";
constexpr std::string_view kToolName = "lark-cli";
// Mirrors may move the archive behind a chain of redirects, within reason.
constexpr long kMaxRedirects = 10;
// The size of one read from the archive; it bounds the buffer and not the size of the executable.
constexpr std::size_t kReadChunk = 64 * 1024;

// Set while an install runs; a second one is refused rather than have two
// writers race on the same executable.
std::atomic<bool> g_install_running{false};

// The running install's last stage, for a page opened while it runs.
std::mutex g_stage_mutex;
// Empty when no install runs. Reads and writes go through g_stage_mutex, because the job's thread
// sets it while others may ask for it.
std::optional<std::string> g_install_stage;

void show_stage(std::optional<std::string> stage) {
    std::lock_guard lock(g_stage_mutex);
    g_install_stage = std::move(stage);
}

// Ties the stage and the running flag to one object's lifetime. It does not set the flag itself:
// the creator must have won the flag already, and destroying the claim gives it back. Copying is
// forbidden because a second destructor would release an install that is still going.
struct InstallClaim {
    InstallClaim() { show_stage("downloading"); }
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    ~InstallClaim() {
        // The stage is cleared before the flag is released. The other way round, a new install
        // could start in between and have its first stage wiped out.
        show_stage(std::nullopt);
        g_install_running.store(false);
    }
};

struct ArchiveDeleter {
    // archive_read_free also closes an archive that is still open, so early returns need no
    // further cleanup.
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    // libarchive returns null when it has recorded no message, and a std::string must not be built
    // from null.
    return text ? text : "unknown archive error";
}

// write() may take fewer bytes than it was offered, so the loop goes on from where it stopped: if
// 4096 of 10000 bytes were taken, the next call offers the remaining 5904.
Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal arrived before anything was written; the same bytes are offered again.
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The executable appears at `target` whole or not at all: it is written
// beside it, made executable and synced before it is renamed into place.
Result<void> write_executable(const fs::path& target, std::string_view bytes) {
    // The temporary file sits in the target's own folder because rename() replaces a file in one
    // step only within a single file system. mkostemp overwrites the six X characters in place, so
    // the string must be writable.
    std::string temp = (target.parent_path() / ".lark-cli.XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return IoError::from_errno(errno);
    auto written = write_all(fd, bytes);
    // mkostemp creates the file readable and writable by its owner alone, so the execute bits have
    // to be added before the file appears under its final name.
    if (written && ::fchmod(fd, 0755) != 0) written = IoError::from_errno(errno);
    // The contents are flushed before the rename; otherwise a crash could leave the final name
    // pointing at data that never reached the disk.
    if (written && ::fsync(fd) != 0) written = IoError::from_errno(errno);
    // The descriptor is closed whatever happened before, but an earlier error is kept, since it is
    // the one that explains the failure.
    if (::close(fd) != 0 && written) written = IoError::from_errno(errno);
    // An existing executable is replaced here. A process that is running the old one keeps its
    // file, as the rename only changes which file the name leads to.
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = IoError::from_errno(errno);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // The rename itself survives a crash once the folder is synced.
    if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Both kinds of slash separate, so package/bin/lark-cli and bin\lark-cli both give lark-cli. A
// name ending in a slash gives an empty view, which matches no tool name.
std::string_view last_component(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, because an empty text is found at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

const InstallSource& product_install_source() {
    // Built on the first call, which C++ guards against concurrent callers, and kept until the
    // process ends, so the returned reference stays valid.
    static const InstallSource source = [] {
        InstallSource s;
        s.version = "1.0.26";
        s.os = "linux";
        s.arch = "amd64";
        s.extension = "tar.gz";
        // Tried in this order. The words in braces are placeholders that mirror_url fills in for
        // each attempt.
        s.mirrors = {"https://registry.npmmirror.com/-/binary/lark-cli/v{version}/{archive}",
                     "https://github.com/larksuite/cli/releases/download/v{version}/{archive}"};
        // No verified digest of this archive is on record yet: installs are
        // refused until one is.
        s.sha256 = "";
        return s;
    }();
    return source;
}

// Version 1.0.26 for linux and amd64 with extension tar.gz gives
// lark-cli-1.0.26-linux-amd64.tar.gz, the name that the mirrors' {archive} placeholder stands for.
std::string archive_name(const InstallSource& source) {
    return fmt::format("lark-cli-{}-{}-{}.{}", source.version, source.os, source.arch, source.extension);
}

std::string mirror_url(std::string_view address_template, std::string_view version, std::string_view archive) {
    std::string url(address_template);
    replace_all(url, "{version}", version);
    replace_all(url, "{archive}", archive);
    return url;
}

// Goes through the mirrors until one delivers a body that passes every check. Each failure is
// remembered only until the next one, so the final error describes the last mirror tried; the log
// holds the request and status failures of the earlier ones.
Result<std::string> download_lark_cli(const InstallSource& source) {
    http::Options options;
    options.total_timeout = source.request_limit;
    options.max_redirects = kMaxRedirects;
    // Applies to the client as a whole, so every mirror address has to be an https one.
    options.https_only = true;
    // The archive is held in memory: room for it, not for a reply without end.
    options.max_reply_bytes = 256 * 1024 * 1024;
    const http::Client client(options);
    const std::string archive_file = archive_name(source);

    std::string last_error;
    for (const auto& address_template : source.mirrors) {
        const std::string url = mirror_url(address_template, source.version, archive_file);
        log::info(kLog, "installer: trying download url={}", url);
        http::Request request;
        request.method = http::Request::Method::Get;
        request.url = url;
        auto response = client.send(request);
        if (!response) {
            const std::string text = response.error().detail();
            last_error = fmt::format("{}: {}", url, text);
            log::warn(kLog, "installer: mirror request failed: {}", text);
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            const std::string status = http::status_display(response->status);
            last_error = fmt::format("{}: HTTP {}", url, status);
            log::warn(kLog, "installer: mirror failed status={} url={}", status, url);
            continue;
        }
        // A good status can still come with a body that broke off while being read, so this is
        // checked before the digest; the error then names the real cause and not a mismatch.
        if (response->body_error) {
            last_error = fmt::format("{}: read body: {}", url, *response->body_error);
            continue;
        }
        // Checked inside the loop, so a mirror serving other bytes is passed over and the next one
        // gets its turn. No byte of the archive is unpacked before this has succeeded.
        if (!matches_sha256(response->body, source.sha256)) {
            last_error = fmt::format("{}: SHA-256 mismatch: expected {}, got {}", url,
                                     source.sha256.empty() ? "<none on record>" : source.sha256,
                                     sha256_hex(response->body));
            continue;
        }
        log::info(kLog, "installer: downloaded {} bytes from {}", response->body.size(), url);
        return std::move(response->body);
    }
    // Every failed attempt sets last_error, so "unknown" appears only when the source lists no
    // mirrors.
    return fail(AppError::feishu(
        fmt::format("all mirrors failed; last error: {}", last_error.empty() ? "unknown" : last_error)));
}

// Walks the archive entry by entry and writes the first regular file whose last path component is
// the tool's name. The entry's folders are used for that comparison only; the place of the
// executable comes from `target`. Nothing is written before the entry has been read completely, so
// a damaged archive leaves an installed copy untouched.
Result<void> lark_cli_extract(std::string_view bytes, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return IoError::from_errno(ec.value());

    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return fail(AppError::feishu("open zip: out of memory"));
    archive* a = reader.get();
    archive_read_support_format_zip(a);
    // A tar.gz needs both this format and the gzip filter below; libarchive then recognises by
    // content which of the enabled ones applies.
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
    // libarchive reads straight from the caller's buffer, so `bytes` must stay alive until the
    // reader is freed.
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(AppError::feishu(fmt::format("open zip: {}", archive_text(a))));
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes grow more negative with severity. A warning still delivers a usable
        // entry and is let through, while anything below it ends the extraction.
        if (r < ARCHIVE_WARN) return fail(AppError::feishu(fmt::format("zip entry: {}", archive_text(a))));
        const char* name = archive_entry_pathname(entry);
        // Folders and symbolic links bearing the tool's name are skipped, as they have no program
        // bytes to install. The next header call steps over the data of a skipped entry.
        if (!name || last_component(name) != kToolName || archive_entry_filetype(entry) != AE_IFREG) continue;

        std::string content;
        std::string buffer(kReadChunk, '\0');
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n < 0) return fail(AppError::feishu(fmt::format("read zip entry: {}", archive_text(a))));
            // Zero marks the end of this entry's data, not of the archive.
            if (n == 0) break;
            content.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return write_executable(target, content);
    }
    return fail(AppError::feishu(fmt::format("{} not found in zip archive", kToolName)));
}

Result<void> install_lark_cli(const InstallSource& source, const fs::path& install_folder,
                              platform::user_path::UserPath& user_path, const StageSink& stage) {
    // Comes before the first stage and the first request, so a refused install leaves no trace on
    // the page, the network or the disk.
    if (!is_sha256_hex(source.sha256)) {
        return fail(AppError::feishu(
            fmt::format("no verified SHA-256 digest of {} is on record; install refused", archive_name(source))));
    }
    // Made absolute because the same path is handed to the user's PATH settings, where a relative
    // one would depend on the current folder.
    const fs::path target = fs::absolute(install_folder / kManagedToolPath);
    stage("downloading");
    auto downloaded = download_lark_cli(source);
    if (!downloaded) return downloaded.take_error();
    stage("extracting");
    if (auto extracted = lark_cli_extract(*downloaded, target); !extracted) return extracted;
    stage("configuring-path");
    // The executable is already in place and the managed copy is found by its full path, so a PATH
    // failure is logged and the install still succeeds.
    if (auto added = user_path.add(target); !added) {
        log::warn(kLog, "installer: add_to_path failed: {}", added.error().display());
    }
    stage("done");
    return {};
}

// The PATH entry goes first and its failure does not stop the removal of the file. Running it
// again after a successful removal succeeds as well.
Result<void> uninstall_lark_cli(const fs::path& install_folder, platform::user_path::UserPath& user_path) {
    const fs::path target = fs::absolute(install_folder / kManagedToolPath);
    if (auto removed = user_path.remove(target); !removed) {
        log::warn(kLog, "installer: remove_from_path failed: {}", removed.error().display());
    }
    struct stat st {};
    // lstat looks at the name itself and not at what a link points to, so a link whose target is
    // gone is still found and removed.
    if (::lstat(target.c_str(), &st) != 0) return {};
    // unlink(), never a recursive removal: whatever is not a file stays.
    if (::unlink(target.c_str()) != 0) return IoError::from_errno(errno);
    return {};
}

std::string install_stage_payload(std::string_view stage) {
    std::string out = R"({"stage":)";
    json::append_quoted(out, stage);
    out += "}";
    return out;
}

runtime::Task<CommandAnswer> install_lark_cli_command(InstallSource source, fs::path install_folder,
                                                      std::shared_ptr<platform::user_path::UserPath> user_path,
                                                      StageSink stage, std::shared_ptr<StatusCache> cache) {
    // exchange() sets the flag and returns its old value in one step, so of two calls at the same
    // moment only one sees false. The refused call returns before a claim exists and therefore
    // cannot release the running install's flag.
    if (g_install_running.exchange(true)) {
        co_return CommandAnswer::error(AppError::feishu("an install of lark-cli is already running").display());
    }
    // The claim ends as the job ends, before this task hears of it (so a
    // next install is never refused after this one answered), and with the
    // job even when this task is dropped first.
    auto job = [claim = std::make_unique<InstallClaim>(), source = std::move(source),
                install_folder = std::move(install_folder), user_path = std::move(user_path),
                stage = std::move(stage)]() mutable {
        // Records the stage before passing it on, so a page that asks after hearing of a stage
        // does not get an older one. The recording works without a sink, which may be empty.
        const StageSink shown = [&stage](std::string_view name) {
            show_stage(std::string(name));
            if (stage) stage(name);
        };
        auto installed = install_lark_cli(source, install_folder, *user_path, shown);
        // Released explicitly, because the closure and the claim inside it may live on for a while
        // after the result has been returned.
        claim.reset();
        return installed;
    };
    auto installed = co_await runtime::spawn_blocking(std::move(job));
    // The outer result covers the blocking job, the inner one the install. Either failure returns
    // before the cache is touched.
    if (!installed) co_return CommandAnswer::error(installed.error().display());
    if (!installed.value()) co_return CommandAnswer::error(installed.value().error().display());
    // The cached status describes the tool before the install; it is dropped before the answer, so
    // a caller that asks next gets a fresh one.
    co_await forget_lark_cli_status(*cache);
    co_return CommandAnswer::value("null");
}

// Returns a copy taken under the lock, so the caller can use it while the install moves on to its
// next stage.
std::optional<std::string> running_install_stage() {
    std::lock_guard lock(g_stage_mutex);
    return g_install_stage;
}

runtime::Task<CommandAnswer> uninstall_lark_cli_command(fs::path install_folder,
                                                        std::shared_ptr<platform::user_path::UserPath> user_path,
                                                        std::shared_ptr<StatusCache> cache) {
    // The job owns the folder path and a share of user_path, so both outlive the blocking work
    // even if this task goes away first.
    auto job = [install_folder = std::move(install_folder), user_path = std::move(user_path)] {
        return uninstall_lark_cli(install_folder, *user_path);
    };
    auto removed = co_await runtime::spawn_blocking(std::move(job));
    if (!removed) co_return CommandAnswer::error(removed.error().display());
    if (!removed.value()) co_return CommandAnswer::error(removed.value().error().display());
    // Reached only after a successful removal; a failed one keeps the cached status.
    co_await forget_lark_cli_status(*cache);
    co_return CommandAnswer::value("null");
}

}  // namespace talvo::feishu
