// talvo's entry point: start-up does everything. The one argument read is
// --bridge, which serves the front end to a browser instead of showing
// windows; without a display (none named, or one GTK cannot open) that is
// the shell anyway. A run with --check-recognizer is the short-lived child
// that opens a recognition model for the first time, and nothing else.

#include <malloc.h>

#include <stdexcept>
#include <string_view>

#include "lib/app_main.hpp"
#include "platform/shell/bridge_shell.hpp"
#include "platform/shell/definitions.hpp"
#include "platform/shell/desktop_shell.hpp"
#include "stt/model_check.hpp"
#include "ui_assets/ui_assets.hpp"

int main(int argc, char** argv) {
    // talvo runs for days while each dictation's audio, voice detector and
    // threads allocate and free. With glibc's defaults (an arena for every
    // thread, a large-block threshold that rises with use) tens of megabytes
    // freed that way stayed with the process and grew with every dictation;
    // two arenas and a fixed threshold, above which blocks are mapped and
    // returned one by one, keep it flat. Set before any thread starts.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (argc > 1 && argv[1] == talvo::stt::kCheckRecognizerArg) return talvo::stt::run_recognizer_check(argc, argv);
    namespace shell = talvo::platform::shell;
    auto builder = shell::bridge_selected(argc, argv) ? shell::make_bridge_builder() : shell::make_desktop_builder();
    talvo::lib::AppOptions options;
    options.one_per_data_folder = true;
    // The identity, the tray icon and the windows of the application's
    // definitions; a failure here ends start-up.
    return talvo::lib::run_app(
        [] {
            auto ctx = shell::context_from_definitions(talvo::ui_assets::window_definitions_json());
            if (!ctx) throw std::runtime_error(ctx.error().display());
            return std::move(*ctx);
        },
        std::move(builder), std::move(options));
}
