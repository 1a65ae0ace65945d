#pragma once
// Commands the windows sent that run on the blocking pool (every settings,
// keyring and file write among them), counted from their receipt until
// their job has begun. A quit waits for them: the runtime's shutdown waits
// for jobs running, but drops those not yet begun, and a write sent just
// before the quit would be lost.

#include <chrono>
#include <memory>

namespace talvo::lib {

class ReceivedCommands {
public:
    // Held from the receipt until the job begins, or the command ends
    // without one.
    std::shared_ptr<void> mark();
    // Waits until no mark is held or `limit` has passed; true when none is.
    bool wait_until_begun(std::chrono::milliseconds limit);
};

// The process's one count.
ReceivedCommands& blocking_commands_received();

}  // namespace talvo::lib
