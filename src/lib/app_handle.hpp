#pragma once
// The application handle: what every command, task and hook reaches the
// running application through. It carries the shell (attached once the
// application is built), the task runtime, the credential store, the
// application state once the setup step has handed it over, and the hooks of
// the modules that start-up and the settings commands call.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/environment.hpp"
#include "config/app_config.hpp"
#include "config/error.hpp"
#include "injection/services.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/task.hpp"
#include "session/services.hpp"
#include "state/app_state.hpp"

namespace talvo {
class CredentialStore;
}
namespace talvo::platform::opener {
class Opener;
}
namespace talvo::platform::audio {
class AudioHost;
}
namespace talvo::platform::process {
class Launcher;
class Environment;
}
namespace talvo::platform::user_path {
class UserPath;
}
namespace talvo::platform::pty {
class PtySystem;
}
namespace talvo::feishu {
struct InstallSource;
}

namespace talvo::lib {

class AppHandle;

// The automatic cloud sync: checks the sign-in and uploads what changed,
// logging each phase's failure itself. It reads the live settings when its
// turn to upload comes.
class CloudSync {
public:
    virtual ~CloudSync() = default;
    virtual runtime::Task<void> run(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                                    std::filesystem::path data_dir) = 0;
};

// What the start-up warm-up needs of the local recognizer.
struct WarmupEngineConfig {
    std::string model_id;
    std::string language;  // as set
    std::filesystem::path model_path;    // SenseVoice
    std::filesystem::path tokens_path;
    std::filesystem::path models_dir;
    std::filesystem::path encoder_path;  // Whisper
    std::filesystem::path decoder_path;  // Whisper
};
class RecognizerWarmup {
public:
    virtual ~RecognizerWarmup() = default;
    // The installed model's folder under `models_dir`, or none.
    virtual std::optional<std::filesystem::path> model_path(const std::filesystem::path& models_dir,
                                                            std::string_view model_id) = 0;
    // Builds an engine; blocking, called on the blocking pool.
    virtual Result<std::shared_ptr<stt::SttEngine>> create_engine(const WarmupEngineConfig& config) = 0;
    // Checks the model in a child process, as the first build does, without
    // loading it here; blocking. Nothing to check by default.
    virtual Result<void> check_model(const WarmupEngineConfig&) { return {}; }
};

// The other modules' parts of start-up. Each is optional: a missing one is
// logged and skipped, so the application starts with what is built.
struct Subsystems {
    StateParts state;
    // Registers the three global shortcuts; a failure is only logged, with
    // the error's text (its detail).
    std::function<Result<void>(AppHandle&, const HotkeyConfig&)> register_global_shortcuts;
    // Gives the tray icon its menu and handlers; a failure stops start-up.
    std::function<Result<void>(AppHandle&)> build_tray_menu;
    // Makes a window never take the focus when shown or clicked.
    std::function<void(platform::shell::Window&)> apply_no_activate;
    // Watches the clipboard until the process ends.
    std::function<runtime::Task<void>(std::shared_ptr<AppHandle>, std::shared_ptr<ClipboardHistory>)> watch_clipboard;
    std::shared_ptr<RecognizerWarmup> recognizer;
    // Shows folders in the desktop's file manager (the models folder).
    std::shared_ptr<platform::opener::Opener> opener;
    std::shared_ptr<CloudSync> cloud_sync;
    // The audio input facility; none: the system's own.
    std::shared_ptr<platform::audio::AudioHost> audio;
    // Runs programs to their end (Feishu's command-line tool); none: the
    // commands that need it answer that they are not available.
    std::shared_ptr<platform::process::Launcher> processes;
    // The environment those programs get, and whose PATH finds them; none:
    // an empty one.
    std::shared_ptr<const platform::process::Environment> environment;
    // The sign-in commands' built-in service address and clock.
    auth::Environment auth;
    // Puts the installed Feishu tool on the user's path; none: installing
    // and removing it answer that they are not available.
    std::shared_ptr<platform::user_path::UserPath> user_path;
    // Starts the embedded terminal's shell; none: the terminal commands
    // answer that they are not available.
    std::shared_ptr<platform::pty::PtySystem> ptys;
    // Where the Feishu tool is installed from; none: the product's pinned
    // release. Only tests set it.
    std::shared_ptr<const feishu::InstallSource> lark_cli_source;
    // The dictation session's foreground window, speech library, endpoints
    // and text finishing.
    session::SessionServices session;
    // Text insertion's input simulation, focus probe and correction monitor;
    // a missing input or probe is a desktop without it (nothing typed,
    // automation unavailable), a missing monitor the real one.
    injection::InjectionServices injection;
};

class AppHandle : public std::enable_shared_from_this<AppHandle> {
public:
    AppHandle(runtime::Executor executor, std::shared_ptr<CredentialStore> credentials, Subsystems subsystems = {});

    // The shell of the built application; attached before its event loop
    // runs and detached when the application has ended.
    void attach_shell(platform::shell::Shell* shell);
    platform::shell::Shell& shell() const;
    bool has_shell() const;

    const runtime::Executor& executor() const { return executor_; }
    CredentialStore& credentials() const { return *credentials_; }
    const Subsystems& subsystems() const { return subsystems_; }

    // The application state, or null until the setup step hands it over.
    std::shared_ptr<AppState> state() const;
    // Hands the state over, once; false (and nothing changes) when a state
    // is managed already. From then on the credential store renews the
    // sign-in before a call to the built-in services reads its token.
    bool manage(std::shared_ptr<AppState> state);

private:
    runtime::Executor executor_;
    std::shared_ptr<CredentialStore> credentials_;
    Subsystems subsystems_;
    std::atomic<platform::shell::Shell*> shell_{nullptr};
    mutable std::mutex state_mutex_;
    std::shared_ptr<AppState> state_;
};

}  // namespace talvo::lib
