#include "lib/received_commands.hpp"

#include <condition_variable>
#include <mutex>

namespace talvo::lib {
namespace {

std::mutex g_m;
std::condition_variable g_none;
long g_held = 0;

}  // namespace

std::shared_ptr<void> ReceivedCommands::mark() {
    {
        std::lock_guard lock(g_m);
        ++g_held;
    }
    return std::shared_ptr<void>(this, [](void*) {
        std::lock_guard lock(g_m);
        if (--g_held == 0) g_none.notify_all();
    });
}

bool ReceivedCommands::wait_until_begun(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_m);
    return g_none.wait_for(lock, limit, [] { return g_held == 0; });
}

ReceivedCommands& blocking_commands_received() {
    static ReceivedCommands commands;
    return commands;
}

}  // namespace talvo::lib
