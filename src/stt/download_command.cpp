#include "stt/download_command.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/json_codec.hpp"
#include "platform/shell/shell.hpp"
#include "stt/commands.hpp"

namespace talvo::json {

template <>
struct Describe<stt::DownloadEnded> {
    using R = stt::DownloadEnded;
    static constexpr auto desc = record<R>("DownloadEnded",
                                           field("modelId", &R::model_id),
                                           field("error", &R::error),
                                           field("cancelled", &R::cancelled));
};

}  // namespace talvo::json

namespace talvo::stt {

TALVO_JSON_DEFINE(DownloadEnded)

namespace {

// The downloads this process runs, with the last progress each reported, so
// that a window opened while one runs shows it. An entry is begun under the
// download's claim and replaces the one of a download that has given up its
// claim but not yet ended here; each download ends its own entry only.
class DownloadsShown {
public:
    std::uint64_t begin(const std::string& id) {
        std::lock_guard lock(mutex_);
        running_[id] = DownloadProgress{id, 0, 0};
        return owners_[id] = ++serial_;
    }
    void report(const DownloadProgress& p) {
        std::lock_guard lock(mutex_);
        if (auto it = running_.find(p.model_id); it != running_.end()) it->second = p;
    }
    void end(const std::string& id, std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        const auto it = owners_.find(id);
        if (it == owners_.end() || it->second != ticket) return;
        owners_.erase(it);
        running_.erase(id);
    }
    std::vector<DownloadProgress> list() {
        std::lock_guard lock(mutex_);
        std::vector<DownloadProgress> out;
        for (const auto& [id, p] : running_) out.push_back(p);
        return out;
    }

private:
    std::mutex mutex_;
    std::map<std::string, DownloadProgress> running_;
    std::map<std::string, std::uint64_t> owners_;
    std::uint64_t serial_ = 0;
};

DownloadsShown& downloads_shown() {
    static DownloadsShown instance;
    return instance;
}

}  // namespace

CommandAnswer download_stt_model(platform::shell::Shell& shell, std::string_view model_id, const ModelServer& server) {
    const std::string id(model_id);
    // Shown once it has won the model's claim: a second download of a running
    // model is refused there and leaves the first one what the windows are
    // shown; one that starts just as another ends is shown itself.
    std::atomic<std::uint64_t> ticket{0};
    const auto claimed = [&ticket, &id] { ticket = downloads_shown().begin(id); };
    // A window that cannot be reached misses an event; the download goes on.
    const EventSink sink = [&shell, &ticket](std::string_view event, std::string_view payload) {
        if (ticket != 0 && event == kDownloadProgressEvent) {
            if (auto p = json::from_text<DownloadProgress>(payload)) downloads_shown().report(*p);
        }
        (void)shell.emit(event, payload);
    };
    auto done = download_model(sink, resolve_models_dir(shell), model_id, server, claimed);
    if (ticket != 0) downloads_shown().end(id, ticket);
    // The refused one's end would read as the end of the one that runs.
    const bool refused = ticket == 0 && !done && done.error().detail().starts_with(kDownloadAlreadyRunning);
    if (!refused) {
        DownloadEnded ended{id, std::nullopt, false};
        if (!done) {
            ended.error = done.error().display();
            ended.cancelled = done.error().detail() == kDownloadCancelled;
        }
        (void)shell.emit(kDownloadEndedEvent, json::to_text(ended));
    }
    if (!done) return CommandAnswer::error(done.error().display());
    return CommandAnswer::value("null");
}

CommandAnswer cancel_stt_download(platform::shell::Shell& shell, std::string_view model_id) {
    return CommandAnswer::value(cancel_download(resolve_models_dir(shell), model_id) ? "true" : "false");
}

CommandAnswer get_stt_downloads() { return CommandAnswer::value(json::to_text(downloads_shown().list())); }

}  // namespace talvo::stt
