#pragma once
// Start at login: whether the user's session starts this program when the
// user logs in. The entry starts the executable without arguments.
//
// On Linux the entry is an XDG autostart desktop file in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::platform::autostart {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> get_autostart() = 0;
    virtual Result<void> set_autostart(bool enabled) = 0;
};

// The running program's absolute path (/proc/self/exe, through
// program_from_link).
Result<std::filesystem::path> current_executable();

// The program a /proc/self/exe link names: the link itself, or, for one the
// kernel marks " (deleted)" (the file was replaced or removed while running),
// the program now at that path; an error when none is there.
Result<std::filesystem::path> program_from_link(const std::filesystem::path& link);

// The XDG autostart folder: XDG_CONFIG_HOME/autostart when that variable
// holds an absolute path, else HOME/.config/autostart.
Result<std::filesystem::path> autostart_dir(const std::optional<std::string>& xdg_config_home,
                                            const std::optional<std::string>& home);

// The Exec value that starts `program` without arguments: the path quoted
// and escaped as desktop entries require, so a path with spaces, quotes,
// dollars, backslashes or percent signs still names the same file.
std::string exec_value(const std::filesystem::path& program);

// The whole desktop file.
std::string desktop_entry(std::string_view name, const std::filesystem::path& program);

// The desktop file `<file_stem>.desktop` in the autostart folder, found anew
// from the environment at each call; enabled while it exists and is not
// marked Hidden. Enabling refuses a program path that no longer names a
// program.
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::string file_stem, std::string name, std::filesystem::path program);

    Result<bool> get_autostart() override;
    Result<void> set_autostart(bool enabled) override;

    // Where the entry lies under the current environment.
    Result<std::filesystem::path> entry_path() const;

private:
    std::string file_stem_;
    std::string name_;
    std::filesystem::path program_;
};

}  // namespace talvo::platform::autostart
