#pragma once
// What an insertion needs of the desktop besides the shell (clipboard and
// main thread): simulated input, the focus probe, and the correction monitor
// that watches the field after a successful insertion.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "injection/clipboard_loan.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::platform::input {
class InputSystem;
}
namespace talvo::platform::focus {
class FocusProbe;
}

namespace talvo::injection {

// One successful insertion, handed to the correction monitor.
struct MonitorStart {
    session::SessionManager session;
    std::shared_ptr<platform::focus::FocusProbe> focus;
    std::string text;  // what was inserted
    // The state's session_generation after this insertion; the monitor stops
    // once the counter moves on.
    std::uint64_t generation = 0;
};

// The monitor's task, run detached; none: no monitor.
using CorrectionMonitor = std::function<runtime::Task<void>(MonitorStart)>;

struct InjectionServices {
    // None: the desktop's own (what this build has of it).
    std::shared_ptr<platform::input::InputSystem> input;
    std::shared_ptr<platform::focus::FocusProbe> focus;
    CorrectionMonitor correction_monitor;
    // Shared by every insertion of the desktop (copies share it).
    std::shared_ptr<ClipboardLoan> clipboard_loan = std::make_shared<ClipboardLoan>();
};

}  // namespace talvo::injection
