#pragma once
// The whole application: the task runtime, the credential store, the
// application handle, the command dispatcher and the setup step, handed to
// start-up. Answers the process's exit status.

#include <functional>
#include <memory>

#include "platform/shell/shell.hpp"

namespace talvo::lib {

// `builder` makes the shell; null: this build's own.
int run_app(std::function<platform::shell::Context()> build_context,
            std::unique_ptr<platform::shell::Builder> builder = nullptr);

}  // namespace talvo::lib
