#include "stt/download_command.hpp"

#include "platform/shell/shell.hpp"
#include "stt/commands.hpp"

namespace talvo::stt {

CommandAnswer download_stt_model(platform::shell::Shell& shell, std::string_view model_id, const ModelServer& server) {
    // A window that cannot be reached misses an event; the download goes on.
    const EventSink sink = [&shell](std::string_view event, std::string_view payload) {
        (void)shell.emit(event, payload);
    };
    if (auto done = download_model(sink, resolve_models_dir(shell), model_id, server); !done) {
        return CommandAnswer::error(done.error().display());
    }
    return CommandAnswer::value("null");
}

CommandAnswer cancel_stt_download(platform::shell::Shell& shell, std::string_view model_id) {
    return CommandAnswer::value(cancel_download(resolve_models_dir(shell), model_id) ? "true" : "false");
}

}  // namespace talvo::stt
