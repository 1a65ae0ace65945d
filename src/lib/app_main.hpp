#pragma once
// The whole application: the task runtime, the credential store, the
// application handle, the command dispatcher and the setup step, handed to
// start-up. Answers the process's exit status.

#include <functional>
#include <memory>

#include "platform/shell/shell.hpp"

namespace talvo::platform::credentials {
class Facility;
}

namespace talvo::lib {

struct AppOptions {
    // The credential store's facility; null: the system's own.
    std::shared_ptr<platform::credentials::Facility> credentials;
    // The executable's own start: the data folder is locked before anything
    // else, and a start on a folder another talvo holds shows that one's
    // window and ends (see single_instance.hpp).
    bool one_per_data_folder = false;
};

// `builder` makes the shell; null: this build's own. When blocking work is
// still running once the event loop has ended and the runtime's wait for it
// has passed, the process ends at once with the exit status (nothing is
// destroyed under that work); otherwise the status is answered.
int run_app(std::function<platform::shell::Context()> build_context,
            std::unique_ptr<platform::shell::Builder> builder = nullptr, AppOptions options = {});

}  // namespace talvo::lib
