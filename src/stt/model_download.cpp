#include "stt/model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <atomic>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/json_codec.hpp"
#include "base/logging.hpp"
#include "platform/http/http_client.hpp"
#include "stt/model_archive.hpp"
#include "stt/model_fetch.hpp"
#include "stt/model_manager.hpp"

namespace talvo::json {

template <>
struct Describe<stt::DownloadProgress> {
    using R = stt::DownloadProgress;
    static constexpr auto desc = record<R>("DownloadProgress",
                                           field("modelId", &R::model_id),
                                           field("percent", &R::percent),
                                           field("bytesDownloaded", &R::bytes_downloaded));
};

}  // namespace talvo::json

namespace talvo::stt {

TALVO_JSON_DEFINE(DownloadProgress)

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "talvo_lib::stt::model_manager";

// The transfer fills the progress bar up to 95; the steps after it mark the
// digest test and the unpacking.
constexpr float kTransferPercent = 95.0f;
constexpr float kArchiveWrittenPercent = 97.0f;
constexpr float kVerifyingPercent = 98.0f;
constexpr float kDonePercent = 100.0f;

template <class... A>
AppError stt_error(fmt::format_string<A...> format, A&&... args) {
    return AppError::stt(fmt::format(format, std::forward<A>(args)...));
}

std::string os_text(int code) { return IoError::from_errno(code).text; }

void emit_progress(const EventSink& sink, std::string_view model_id, float percent, std::uint64_t bytes) {
    if (!sink) return;
    sink(kDownloadProgressEvent, json::to_text(DownloadProgress{std::string(model_id), percent, bytes}));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The downloads running in this process, by temporary file: two downloads
// of one model would write the same file and unpack into the same staging
// folder.
class RunningDownloads {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    class Claim {
    public:
        Claim(RunningDownloads* owner, std::string key, Flag cancelled)
            : owner_(owner), key_(std::move(key)), cancelled_(std::move(cancelled)) {}
        Claim(Claim&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), cancelled_(std::move(o.cancelled_)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (owner_) owner_->release(key_);
        }

        // The transfer's control: its stall limit and this claim's flag.
        FetchControl control(std::chrono::milliseconds stall_limit) const { return {stall_limit, cancelled_}; }
        // Set by 取消: the digest test and the unpacking end too.
        const std::atomic<bool>* flag() const { return cancelled_.get(); }
        bool cancelled() const { return cancelled_->load(); }

    private:
        RunningDownloads* owner_;
        std::string key_;
        Flag cancelled_;
    };

    std::optional<Claim> claim(const fs::path& temp_file) {
        std::string text = key_of(temp_file);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        if (!running_.emplace(text, flag).second) return std::nullopt;
        return Claim(this, std::move(text), std::move(flag));
    }

    // Whether a download into `temp_file` was running (it is now told to end).
    bool cancel(const fs::path& temp_file) {
        std::lock_guard lock(mutex_);
        auto it = running_.find(key_of(temp_file));
        if (it == running_.end()) return false;
        it->second->store(true);
        return true;
    }

private:
    static std::string key_of(const fs::path& temp_file) {
        std::error_code ec;
        fs::path key = fs::absolute(temp_file, ec);
        if (ec) key = temp_file;
        return key.lexically_normal().string();
    }

    void release(const std::string& key) {
        std::lock_guard lock(mutex_);
        running_.erase(key);
    }

    std::mutex mutex_;
    std::map<std::string, Flag> running_;
};

// The temporary file a model's transfer writes.
std::optional<fs::path> temp_file_of(const fs::path& models_dir, std::string_view model_id) {
    const auto layout = model_layout(model_id);
    if (!layout) return std::nullopt;
    if (layout->is_folder) return models_dir / fmt::format("{}.tar.bz2.tmp", model_id);
    return models_dir / fmt::format("{}.tmp", layout->installed_name);
}

RunningDownloads& running_downloads() {
    static RunningDownloads instance;
    return instance;
}

// The open destination of a transfer. It is removed again when the transfer
// fails, so a failed download leaves no partial file behind.
class Destination {
public:
    explicit Destination(fs::path path) : path_(std::move(path)) {}
    ~Destination() {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<void> create() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) return fail(stt_error("Failed to create file: {}", os_text(errno)));
        created_ = true;
        return {};
    }

    Result<void> write(std::span<const std::byte> chunk) {
        while (!chunk.empty()) {
            const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(stt_error("File write error: {}", os_text(errno)));
            }
            chunk = chunk.subspan(static_cast<size_t>(n));
        }
        return {};
    }

    bool created() const { return created_; }

    // Closes the file; a delayed write error shows here.
    Result<void> finish() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return fail(stt_error("File write error: {}", os_text(errno)));
        return {};
    }

    void discard() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        ::unlink(path_.c_str());
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool created_ = false;
};

AppError fetch_error(FetchFailure f, std::int64_t stall_seconds) {
    switch (f.stage) {
        case FetchFailure::Stage::Request: return stt_error("Download request failed: {}", f.text);
        case FetchFailure::Stage::Status: return stt_error("Download failed with status: {}", http::status_display(static_cast<int>(f.status)));
        case FetchFailure::Stage::Body: return stt_error("Download stream error: {}", f.text);
        case FetchFailure::Stage::Stalled:
            return stt_error("Download stream error: {} 秒没有收到数据，下载已停止；请检查网络后重试", stall_seconds);
        case FetchFailure::Stage::Cancelled: return stt_error("{}", kDownloadCancelled);
        case FetchFailure::Stage::Sink: break;
    }
    return std::move(*f.sink);
}

}  // namespace

bool is_sha256_hex(std::string_view digest) {
    return digest.size() == 64 &&
           std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const ModelServer& default_model_server() {
    static const ModelServer server = [] {
        ModelServer s;
        s.origin = std::string(kModelServerOrigin);
        // The single file is the very file the installed-model check expects.
        const auto silero = model_layout(kSileroVadId);
        s.entries.push_back({std::string(kSileroVadId), "/voice/silero_vad.onnx", 2000000,
                             std::string(silero->files.front().sha256)});
        // The archives' digests are those of the files the server holds; until
        // they are recorded here these models cannot be downloaded.
        s.entries.push_back({std::string(kWhisperMediumId), "/voice/sherpa-onnx-whisper-medium.tar.bz2", 1932000000, ""});
        s.entries.push_back({std::string(kSenseVoiceSmallId),
                             "/voice/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17.tar.bz2", 1048000000, ""});
        return s;
    }();
    return server;
}

Result<void> download_model(const EventSink& sink, const fs::path& models_dir, std::string_view model_id,
                            const ModelServer& server, const std::function<void()>& claimed) {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return fail(stt_error("Failed to create models dir: {}", os_text(ec.value())));

    const auto entry = std::find_if(server.entries.begin(), server.entries.end(),
                                    [&](const DownloadEntry& e) { return e.id == model_id; });
    const auto layout = model_layout(model_id);
    if (entry == server.entries.end() || !layout) return fail(stt_error("Unknown model: {}", model_id));
    if (!is_sha256_hex(entry->sha256)) return fail(stt_error("No checksum on record for model: {}", model_id));

    const std::string url = server.origin + entry->path;
    if (layout->is_folder) {
        return download_and_extract_model(models_dir, url, entry->sha256, model_id, sink, entry->expected_size,
                                          server.stall_limit, claimed);
    }
    return download_single_file(models_dir, url, entry->sha256, layout->installed_name, model_id, sink,
                                entry->expected_size, server.stall_limit, claimed);
}

bool cancel_download(const fs::path& models_dir, std::string_view model_id) {
    const auto temp = temp_file_of(models_dir, model_id);
    return temp && running_downloads().cancel(*temp);
}

Result<void> download_single_file(const fs::path& models_dir, const std::string& url, std::string_view sha256,
                                  std::string_view installed_name, std::string_view model_id, const EventSink& sink,
                                  std::uint64_t expected_size, std::chrono::milliseconds stall_limit,
                                  const std::function<void()>& claimed) {
    const fs::path destination = models_dir / installed_name;
    const fs::path temp = models_dir / fmt::format("{}.tmp", installed_name);
    const auto claim = running_downloads().claim(temp);
    if (!claim) return fail(stt_error("{}: {}", kDownloadAlreadyRunning, model_id));
    if (claimed) claimed();

    if (auto done = download_with_progress(url, temp, sink, model_id, expected_size, claim->control(stall_limit));
        !done) {
        return done;
    }
    emit_progress(sink, model_id, kVerifyingPercent, 0);
    if (auto verified = verify_checksum(temp, sha256, claim->flag()); !verified) {
        remove_quietly(temp);
        return verified;
    }
    if (claim->cancelled()) {
        remove_quietly(temp);
        return fail(stt_error("{}", kDownloadCancelled));
    }
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        const int code = errno;
        remove_quietly(temp);
        return fail(stt_error("Failed to rename temp file: {}", os_text(code)));
    }
    emit_progress(sink, model_id, kDonePercent, 0);
    log::info(kLog, "Model {} downloaded successfully", model_id);
    return {};
}

Result<void> download_and_extract_model(const fs::path& models_dir, const std::string& url, std::string_view sha256,
                                        std::string_view model_id, const EventSink& sink,
                                        std::uint64_t expected_size, std::chrono::milliseconds stall_limit,
                                        const std::function<void()>& claimed) {
    const auto layout = model_layout(model_id);
    if (!layout || !layout->is_folder) return fail(stt_error("Unknown model: {}", model_id));
    const fs::path archive = models_dir / fmt::format("{}.tar.bz2.tmp", model_id);
    const fs::path staging = models_dir / fmt::format("{}.staging.tmp", model_id);
    const auto claim = running_downloads().claim(archive);
    if (!claim) return fail(stt_error("{}: {}", kDownloadAlreadyRunning, model_id));
    if (claimed) claimed();

    if (auto done = download_with_progress(url, archive, sink, model_id, expected_size, claim->control(stall_limit));
        !done) {
        return done;
    }
    emit_progress(sink, model_id, kArchiveWrittenPercent, 0);
    if (auto verified = verify_checksum(archive, sha256, claim->flag()); !verified) {
        remove_quietly(archive);
        return verified;
    }
    emit_progress(sink, model_id, kVerifyingPercent, 0);

    // Unpacked into a staging folder first: the installed model is replaced
    // only by a complete one, and a failure leaves it as it was.
    auto installed = [&]() -> Result<void> {
        remove_quietly(staging);  // left by a crash
        std::error_code ec;
        if (!fs::create_directory(staging, ec) || ec) {
            return fail(stt_error("Failed to extract archive: {}", os_text(ec ? ec.value() : EEXIST)));
        }
        if (auto unpacked = extract_archive(archive, staging, claim->flag(), kDownloadCancelled); !unpacked) {
            return unpacked;
        }
        if (!model_path(staging, model_id)) {
            return fail(stt_error("Failed to extract archive: the archive holds no complete {}", layout->installed_name));
        }
        // Checked last: a cancel that came while the files were checked
        // still leaves the installed model as it was.
        if (claim->cancelled()) return fail(stt_error("{}", kDownloadCancelled));
        return replace_folder(staging / layout->installed_name, models_dir / layout->installed_name);
    }();
    remove_quietly(staging);
    remove_quietly(archive);
    if (!installed) return installed;

    emit_progress(sink, model_id, kDonePercent, 0);
    log::info(kLog, "Model {} downloaded and extracted successfully", model_id);
    return {};
}

Result<void> download_with_progress(const std::string& url, const fs::path& destination, const EventSink& sink,
                                    std::string_view model_id, std::uint64_t expected_size,
                                    const FetchControl& control) {
    Destination file(destination);
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    FetchSink fetch;
    fetch.on_response = [&](std::optional<std::uint64_t> announced) -> Result<void> {
        total = announced.value_or(expected_size);
        return file.create();
    };
    fetch.on_chunk = [&](std::span<const std::byte> chunk) -> Result<void> {
        if (auto written = file.write(chunk); !written) return written;
        bytes += chunk.size();
        const float percent =
            total == 0 ? 0.0f : static_cast<float>(bytes) / static_cast<float>(total) * kTransferPercent;
        emit_progress(sink, model_id, percent, bytes);
        return {};
    };

    auto failure = fetch_streamed(url, fetch, control);
    Result<void> outcome;
    if (failure) {
        outcome = fetch_error(std::move(*failure),
                              std::chrono::ceil<std::chrono::seconds>(control.stall_limit).count());
    } else {
        outcome = file.finish();
    }
    if (!outcome && file.created()) file.discard();
    return outcome;
}

Result<void> verify_checksum(const fs::path& file, std::string_view expected, const std::atomic<bool>* cancelled) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(stt_error("Failed to open file for checksum: {}", os_text(errno)));
    ::close(fd);
    auto digest = file_sha256_hex(file, cancelled);
    if (cancelled && cancelled->load()) return fail(stt_error("{}", kDownloadCancelled));
    if (!digest) return fail(stt_error("Checksum read error: {}", digest.error().detail()));
    if (*digest != expected) return fail(stt_error("Checksum mismatch: expected {}, got {}", expected, *digest));
    log::info(kLog, "Checksum verified: {}", *digest);
    return {};
}

}  // namespace talvo::stt
