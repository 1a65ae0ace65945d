#pragma once
// The command dispatcher: the one entry through which the windows call the
// back end. It finds the command by its exact name, refuses a call from a
// window whose permission list does not allow it, and runs the command:
// synchronous ones on the main thread, asynchronous ones as tasks on the
// runtime. Every call it accepts is answered exactly once.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "lib/app_handle.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::lib {

struct CommandSpec;

// The commands by name. Build one with make_command_table.
using CommandTable = std::map<std::string, CommandSpec, std::less<>>;
std::shared_ptr<const CommandTable> make_command_table(std::vector<CommandSpec> specs);

// The application's sixty-seven commands.
std::shared_ptr<const CommandTable> all_commands();

// Which window may call which command. The permission set names the windows
// the application's commands are granted to; a window it does not name (a
// page the application did not open) may call none.
class CommandPermissions {
public:
    // From the permission set's JSON text: {"windows": [labels...], ...}.
    static Result<CommandPermissions> from_permission_set(std::string_view json_text);
    // Every listed window may call every command.
    static CommandPermissions for_windows(std::vector<std::string> labels);

    bool allows(std::string_view window, std::string_view command) const;
    // "command `{command}` is not allowed for window `{window}`"
    static std::string refusal(std::string_view window, std::string_view command);

private:
    std::set<std::string, std::less<>> windows_;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    Dispatcher(std::shared_ptr<AppHandle> app, std::shared_ptr<const CommandTable> table,
               CommandPermissions permissions);

    // False when the name is no command (the shell then answers
    // "Command {} not found"); otherwise the call is answered by the
    // dispatcher, now or later, and true is returned at once.
    bool invoke(platform::shell::CommandCall call);

    // A handler for the shell's builder that keeps this dispatcher alive.
    platform::shell::CommandHandler handler();

private:
    std::shared_ptr<AppHandle> app_;
    std::shared_ptr<const CommandTable> table_;
    CommandPermissions permissions_;
};

// invoke_handler: the dispatcher over all the application's commands.
platform::shell::CommandHandler invoke_handler(std::shared_ptr<AppHandle> app, CommandPermissions permissions);

}  // namespace talvo::lib
