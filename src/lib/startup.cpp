#include "lib/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <string>

#include "lib/exit_requested.hpp"
#include "base/logging.hpp"

namespace talvo::lib {

namespace shell = platform::shell;

namespace {

// A start-up failure that ends the process: one line on standard error.
int fatal(const std::string& text) {
    std::fprintf(stderr, "talvo: %s\n", text.c_str());
    std::fflush(stderr);
    return kFatalExitStatus;
}

void* call_function(void* fn) {
    (*static_cast<const std::function<void()>*>(fn))();
    return nullptr;
}

}  // namespace

void on_run_event(shell::Shell&, shell::RunEvent event) {
    if (event == shell::RunEvent::ExitRequested) EXIT_REQUESTED = true;
}

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, call_function, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

int run_shell(shell::Builder& builder, StartupParts parts) {
    for (shell::Plugin p : {shell::Plugin::Dialogs, shell::Plugin::GlobalShortcuts, shell::Plugin::Store,
                            shell::Plugin::Clipboard, shell::Plugin::Autostart}) {
        builder.add_plugin(p);
    }
    builder.on_setup(std::move(parts.setup));
    builder.on_command(std::move(parts.commands));

    std::optional<shell::Context> context;
    bool started = run_with_stack(kContextThreadStack, [&] {
        try {
            context = parts.build_context();
        } catch (...) {
            context.reset();
        }
    });
    if (!started) return fatal("cannot create a thread with an 8 MiB stack for the generated application context");
    if (!context) return fatal("creating the generated application context failed");

    auto app = builder.build(std::move(*context));
    if (!app) return fatal("error while building the application: " + app.error().display());
    if (parts.on_built) parts.on_built((*app)->shell());
    auto status = (*app)->run(on_run_event);
    if (parts.on_ended) parts.on_ended(status ? *status : kFatalExitStatus);
    if (!status) return fatal("error while running the application: " + status.error().display());
    return *status;
}

int run(StartupParts parts) { return run(std::move(parts), nullptr); }

int run(StartupParts parts, std::unique_ptr<shell::Builder> builder) {
    if (!log::install(log::Logger::create(log::LogEnvironment::from_process()))) {
        return fatal("a logger is installed already");
    }
    if (!builder) builder = shell::make_builder();
    return run_shell(*builder, std::move(parts));
}

}  // namespace talvo::lib
