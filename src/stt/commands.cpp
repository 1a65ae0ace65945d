#include "stt/commands.hpp"

#include <system_error>

#include "config/json_codec.hpp"
#include "platform/opener/opener.hpp"
#include "platform/shell/shell.hpp"
#include "stt/model_manager.hpp"

namespace talvo::stt {

namespace fs = std::filesystem;

fs::path resolve_models_dir(platform::shell::Shell& shell) {
    auto app_data = shell.app_data_dir();
    return models_dir_in(app_data ? *app_data : fs::path(kFallbackAppDataDir));
}

CommandAnswer get_stt_models(platform::shell::Shell& shell) {
    return CommandAnswer::value(json::to_text(list_models(resolve_models_dir(shell))));
}

CommandAnswer delete_stt_model(platform::shell::Shell& shell, std::string_view model_id) {
    if (auto done = delete_model(resolve_models_dir(shell), model_id); !done) {
        return CommandAnswer::error(done.error().display());
    }
    return CommandAnswer::value("null");
}

CommandAnswer open_models_dir(platform::shell::Shell& shell, platform::opener::Opener& opener) {
    const fs::path dir = resolve_models_dir(shell);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return CommandAnswer::error(IoError::from_errno(ec.value()).text);
    if (auto opened = opener.open(dir.string()); !opened) {
        return CommandAnswer::error(opened.error().detail());
    }
    return CommandAnswer::value("null");
}

CommandAnswer get_vad_status(platform::shell::Shell& shell) {
    const ModelFileStatus status{
        .downloaded = model_path(resolve_models_dir(shell), kSileroVadId).has_value(),
        .size = kVadStatusSize,
    };
    return CommandAnswer::value(json::to_text(status));
}

}  // namespace talvo::stt
