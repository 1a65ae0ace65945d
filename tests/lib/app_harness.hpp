#pragma once
// A running application for tests: a FakeShell, a small runtime, the
// in-memory credential store, the application handle and a dispatcher over
// the application's commands. call() sends one command as a window would
// and waits for its answer, turning the main thread meanwhile.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "config/credential_store.hpp"
#include "config/deferred_save.hpp"
#include "config/store.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"
#include "session/pipeline.hpp"
#include "state/app_state.hpp"

namespace talvo::lib::testing {

namespace fs = std::filesystem;
namespace shell = platform::shell;

inline const std::vector<std::string> kWindows = {"chat",  "dictionary-toast", "fallback", "feishu",
                                                  "floating", "main",          "settings"};

struct Answer {
    bool ok = false;
    std::string text;
    int count = 0;                  // how many times the call was answered
    std::thread::id thread;         // who answered first
};

// A folder of its own under the temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-app-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Where the harness sends what would go to the maker's built-in service
// unless a test names a fake: a loopback port that refuses, so no test
// reaches the internet.
inline constexpr const char* kNoBuiltinService = "http://127.0.0.1:1";

inline Subsystems offline(Subsystems subsystems) {
    if (subsystems.auth.service_origin == auth::Environment::default_service_origin()) {
        subsystems.auth.service_origin = kNoBuiltinService;
    }
    return subsystems;
}

class AppHarness {
public:
    // `time_scale`: the runtime's, for tests of long limits.
    explicit AppHarness(Subsystems subsystems = {}, std::shared_ptr<const CommandTable> table = all_commands(),
                        double time_scale = 1.0)
        : facility(std::make_shared<platform::credentials::MemoryFacility>()),
          credentials(std::make_shared<CredentialStore>(facility)),
          rt(runtime::Runtime::Options{2, 8, time_scale}),
          app(std::make_shared<AppHandle>(rt.executor(), credentials, offline(std::move(subsystems)))),
          dispatcher(std::make_shared<Dispatcher>(app, std::move(table), CommandPermissions::for_windows(kWindows))) {
        shell->set_app_data_dir(dir.path() / "app");
        app->attach_shell(shell.get());
    }

    ~AppHarness() {
        // A capture thread still ending wakes its channel's waiter on the
        // runtime: it must have ended before the runtime goes.
        (void)session::end_capture_threads(std::chrono::seconds(5));
        // So does a history change's save, which reaches the app it holds.
        (void)wait_for_deferred_saves(std::chrono::seconds(5));
        rt.shutdown(std::chrono::seconds(5));
    }

    // Builds the state as the setup step does and hands it over.
    std::shared_ptr<AppState> manage_state(AppConfig config = default_app_config()) {
        auto state = std::make_shared<AppState>(build_app_state(std::move(config), dir.path() / "app"));
        app->manage(state);
        return state;
    }

    // Sends the call and waits until it is answered (or `limit` passes),
    // turning the main thread; then turns it once more to catch a second answer.
    struct Sent {
        bool handled = false;
        std::optional<Answer> answer;
    };
    Sent call(const std::string& name, std::optional<std::string> payload = "{}", const std::string& window = "main",
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto box = std::make_shared<Box>();
        shell::CommandCall c{name, std::move(payload), window, [box](bool ok, std::string body) {
                                 std::lock_guard lock(box->m);
                                 if (box->a.count++ == 0) {
                                     box->a.ok = ok;
                                     box->a.text = std::move(body);
                                     box->a.thread = std::this_thread::get_id();
                                 }
                                 box->cv.notify_all();
                             }};
        Sent sent;
        sent.handled = dispatcher->invoke(std::move(c));
        if (!sent.handled) return sent;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            shell->run_main_thread_tasks();
            std::unique_lock lock(box->m);
            if (box->a.count > 0) break;
            if (std::chrono::steady_clock::now() > deadline) return sent;
            box->cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        shell->run_main_thread_tasks();
        std::lock_guard lock(box->m);
        sent.answer = box->a;
        return sent;
    }

    // The answer of a call that must be handled and answered.
    Answer answer(const std::string& name, std::optional<std::string> payload = "{}",
                  const std::string& window = "main") {
        auto sent = call(name, std::move(payload), window);
        if (!sent.handled || !sent.answer) return Answer{false, "<no answer>", 0, {}};
        return *sent.answer;
    }

    TempDir dir;
    std::shared_ptr<shell::FakeShell> shell = std::make_shared<shell::FakeShell>();
    std::shared_ptr<platform::credentials::MemoryFacility> facility;
    std::shared_ptr<CredentialStore> credentials;
    runtime::Runtime rt;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<Dispatcher> dispatcher;

private:
    struct Box {
        std::mutex m;
        std::condition_variable cv;
        Answer a;
    };
};

}  // namespace talvo::lib::testing
