#pragma once
// The download_stt_model command's body. The dispatcher reads `modelId` and
// runs it on the blocking pool: the transfer, the digest and the unpacking
// block for as long as they take.

#include <optional>
#include <string>
#include <string_view>

#include "config/commands.hpp"
#include "stt/model_download.hpp"

namespace talvo::platform::shell {
class Shell;
}

namespace talvo::stt {

// Sent to every window when a download ends, whatever the end: the windows
// that did not start it learn of a failure only so.
inline constexpr std::string_view kDownloadEndedEvent = "stt:download_ended";

// The payload of "stt:download_ended": `error` is the command's error text
// (none on success); `cancelled` when 取消 ended it.
struct DownloadEnded {
    std::string model_id;
    std::optional<std::string> error;
    bool cancelled = false;

    bool operator==(const DownloadEnded&) const = default;
};
TALVO_JSON_DECLARE(DownloadEnded);

// Downloads the model into the models folder of the shell's application-data
// folder (or of "./data"), sending "stt:download_progress" to every window
// and "stt:download_ended" at its end; null, or "STT error: ..." on failure.
CommandAnswer download_stt_model(platform::shell::Shell& shell, std::string_view model_id,
                                 const ModelServer& server = default_model_server());

// The downloads running now, each with its last progress event's payload:
// [{"modelId","percent","bytesDownloaded"}], empty when none runs.
CommandAnswer get_stt_downloads();

// Ends the model's running transfer, whose download_stt_model then answers
// "STT error: Download cancelled"; true when one was running.
CommandAnswer cancel_stt_download(platform::shell::Shell& shell, std::string_view model_id);

}  // namespace talvo::stt
