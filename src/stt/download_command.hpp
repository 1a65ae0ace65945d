#pragma once
// The download_stt_model command's body. The dispatcher reads `modelId` and
// runs it on the blocking pool: the transfer, the digest and the unpacking
// block for as long as they take.

#include <string_view>

#include "config/commands.hpp"
#include "stt/model_download.hpp"

namespace talvo::platform::shell {
class Shell;
}

namespace talvo::stt {

// Downloads the model into the models folder of the shell's application-data
// folder (or of "./data"), sending "stt:download_progress" to every window;
// null, or "STT error: ..." on failure.
CommandAnswer download_stt_model(platform::shell::Shell& shell, std::string_view model_id,
                                 const ModelServer& server = default_model_server());

// Ends the model's running transfer, whose download_stt_model then answers
// "STT error: Download cancelled"; true when one was running.
CommandAnswer cancel_stt_download(platform::shell::Shell& shell, std::string_view model_id);

}  // namespace talvo::stt
