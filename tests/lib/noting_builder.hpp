#pragma once
// The whole application in a test process: a shell builder that notes the
// built shell and the command handler, so that the test can send commands
// as a window would while run_app owns the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/shell/shell.hpp"

namespace talvo::lib::testing {

// What the test's threads share with the application.
struct Scene {
    std::atomic<platform::shell::Shell*> shell{nullptr};
    std::mutex m;
    platform::shell::CommandHandler commands;
    // Kept as the desktop builder keeps it: until the process ends.
    std::function<void()> abrupt_end;
};

class NotingBuilder final : public platform::shell::Builder {
public:
    NotingBuilder(std::unique_ptr<platform::shell::Builder> inner, Scene& scene)
        : inner_(std::move(inner)), scene_(scene) {}
    void add_plugin(platform::shell::Plugin p) override { inner_->add_plugin(p); }
    void on_setup(platform::shell::SetupHook hook) override { inner_->on_setup(std::move(hook)); }
    void on_command(platform::shell::CommandHandler handler) override {
        {
            std::lock_guard lock(scene_.m);
            scene_.commands = handler;
        }
        inner_->on_command(std::move(handler));
    }
    void on_abrupt_end(std::function<void()> last_rites) override {
        scene_.abrupt_end = last_rites;
        inner_->on_abrupt_end(std::move(last_rites));
    }
    Result<std::unique_ptr<platform::shell::App>> build(platform::shell::Context context) override {
        auto app = inner_->build(std::move(context));
        if (app) scene_.shell = &(*app)->shell();
        return app;
    }

private:
    std::unique_ptr<platform::shell::Builder> inner_;
    Scene& scene_;
};

// Sends a command as `window` would: from the main thread. `answered` gets
// the answer.
inline void call(Scene& scene, std::string name, std::string payload, std::string window = "main",
                 std::function<void(bool, std::string)> answered = [](bool, std::string) {}) {
    (void)scene.shell.load()->run_on_main_thread([&scene, name = std::move(name), payload = std::move(payload),
                                                  window = std::move(window), answered = std::move(answered)] {
        platform::shell::CommandHandler handler;
        {
            std::lock_guard lock(scene.m);
            handler = scene.commands;
        }
        handler({name, payload, window, answered});
    });
}

}  // namespace talvo::lib::testing
