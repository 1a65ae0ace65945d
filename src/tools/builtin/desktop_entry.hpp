#pragma once
// The applications installed on this desktop, as their XDG desktop entries
// name them: a name finds the entry whose file name, name or program it is,
// and the entry gives the command that starts it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"

namespace talvo {

struct DesktopEntry {
    // The entry's file, and the command of its Exec line with no file or
    // address given (field codes dropped, "%c" its name, "%k" its file).
    std::string file;
    std::vector<std::string> argv;
    // Whether a word of the command names a shell or an interpreter, which
    // runs whatever text it is given.
    bool interpreted = false;
};

// Whether the entry's file lies in the user's own folders (the home folder,
// XDG_DATA_HOME), where anything acting as the user, talvo's own tools
// included, may have written it; the system's entries lie outside.
bool users_own_entry(const DesktopEntry& entry, const platform::process::Environment& env);

// The command as a shell would take it, each argument quoted where needed.
std::string command_line(const std::vector<std::string>& argv);

// The entry in `file` as the desktop starts it when handing it a file or an
// address (that one left out of its command); none when the file holds no
// command that could be read.
std::optional<DesktopEntry> read_desktop_entry(const std::string& file);

// The entry an application `name` stands for, compared without regard to
// the case of ASCII letters: its file name without ".desktop", its Name, or
// the file name of the program its Exec line starts. Looked for under
// "applications" of XDG_DATA_HOME (or ~/.local/share) and then of each
// XDG_DATA_DIRS folder (or /usr/local/share:/usr/share), the first found
// winning. Only applications count that are neither hidden (Hidden or
// NoDisplay) nor meant for a terminal and whose TryExec program
// `program_exists` finds; never one that ends the session (the X-Leave
// category, or a power or logout program in its command), and none by a
// launcher or shell as its program.
std::optional<DesktopEntry> find_desktop_entry(std::string_view name, const platform::process::Environment& env,
                                               const std::function<bool(const std::string&)>& program_exists);

}  // namespace talvo
