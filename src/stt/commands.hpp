#pragma once
// Four of the model commands: get_stt_models, delete_stt_model,
// open_models_dir and get_vad_status. Their bodies only; the dispatcher reads
// the arguments and runs them on the runtime.

#include <filesystem>
#include <string_view>

#include "config/commands.hpp"

namespace talvo::platform::shell {
class Shell;
}
namespace talvo::platform::opener {
class Opener;
}

namespace talvo::stt {

// The models folder, resolved afresh at every call: the shell's
// application-data folder, or "./data" when the shell cannot give one,
// joined with "models".
std::filesystem::path resolve_models_dir(platform::shell::Shell& shell);

// The two catalogue entries as a JSON array. Never fails.
CommandAnswer get_stt_models(platform::shell::Shell& shell);
// Removes an installed model; null, or "STT error: ..." on failure.
CommandAnswer delete_stt_model(platform::shell::Shell& shell, std::string_view model_id);
// Creates the models folder when needed and shows it in the file manager;
// null, or the operating system's error text.
CommandAnswer open_models_dir(platform::shell::Shell& shell, platform::opener::Opener& opener);
// Whether the voice-activity model is installed, with its stated size.
CommandAnswer get_vad_status(platform::shell::Shell& shell);

}  // namespace talvo::stt
