#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "config/file_io.hpp"
#include "base/logging.hpp"
#include "platform/autostart/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace talvo::platform::autostart {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::autostart";

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The escapes every string value of a desktop file takes.
std::string escape_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

IoError io_error(const std::error_code& ec, const std::filesystem::path& path) {
    return IoError::other(ec.message() + " (os error " + std::to_string(ec.value()) + "): " + path.string());
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The keys of the entry's own group that tell whether it starts anything.
struct EntryKeys {
    bool hidden = false;
    // GNOME's start-up tools switch an entry off with this key = false.
    bool gnome_disabled = false;
    std::optional<std::string> exec;
};

EntryKeys read_entry(std::istream& in) {
    EntryKeys keys;
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "Hidden") keys.hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") keys.gnome_disabled = value == "false";
        if (key == "Exec") keys.exec = std::move(value);
    }
    return keys;
}

// The program an Exec value starts: its first word, with the string-value
// escapes and the quoting of exec_value undone; none when it has none.
std::optional<std::string> exec_program(std::string_view exec) {
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\' || i + 1 == exec.size()) {
            value += exec[i];
            continue;
        }
        switch (exec[++i]) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += exec[i];
        }
    }
    std::string program;
    std::size_t i = 0;
    if (!value.empty() && value.front() == '"') {
        for (i = 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            program += value[i];
        }
        if (i == value.size()) return std::nullopt;  // never closed
    } else {
        program = value.substr(0, value.find(' '));
    }
    std::string out;
    for (std::size_t k = 0; k < program.size(); ++k) {
        out += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool is_program(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether the session would find a program to start: a name without a
// slash is looked up in PATH, as the session does.
bool names_a_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program.front() == '/' && is_program(program);
    const std::string path = env("PATH").value_or("");
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        if (!dir.empty() && is_program(std::filesystem::path(dir) / program)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Result<std::filesystem::path> program_from_link(const std::filesystem::path& link) {
    const std::string text = link.string();
    if (!text.ends_with(kDeletedSuffix)) return link;
    // The file this process runs was replaced (a rebuild, an update) or
    // removed: the program now at its path is the one to start, if any.
    const std::filesystem::path path = text.substr(0, text.size() - kDeletedSuffix.size());
    if (is_program(path)) return path;
    return IoError::other("the running program " + path.string() + " was removed; start at login has no program to start");
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return io_error(ec, "/proc/self/exe");
    return program_from_link(path);
}

Result<std::filesystem::path> autostart_dir(const std::optional<std::string>& xdg_config_home,
                                            const std::optional<std::string>& home) {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
        return std::filesystem::path(*xdg_config_home) / "autostart";
    }
    if (home && !home->empty()) return std::filesystem::path(*home) / ".config" / "autostart";
    return IoError::other("no autostart folder: neither XDG_CONFIG_HOME nor HOME names a folder");
}

std::string exec_value(const std::filesystem::path& program) {
    // Inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; `%`
    // is doubled so it is not read as a field code. The string-value escapes
    // apply on top, which is why a backslash ends up as four.
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escape_value(quoted);
}

std::string desktop_entry(std::string_view name, const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + escape_value(name) + "\n"
           "Exec=" + exec_value(program) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(std::string file_stem, std::string name, std::filesystem::path program)
    : file_stem_(std::move(file_stem)), name_(std::move(name)), program_(std::move(program)) {}

Result<std::filesystem::path> XdgAutostart::entry_path() const {
    auto dir = autostart_dir(env("XDG_CONFIG_HOME"), env("HOME"));
    if (!dir) return dir.take_error();
    return *dir / (file_stem_ + ".desktop");
}

Result<bool> XdgAutostart::get_autostart() {
    auto path = entry_path();
    if (!path) return path.take_error();
    std::ifstream in(*path);
    if (!in) {
        std::error_code ec;
        if (!std::filesystem::exists(*path, ec) && !ec) return false;
        return IoError::other("cannot read " + path->string());
    }
    // On only when the session would start a program from it: switched off
    // by either desktop's key, or naming a program moved or removed since,
    // it starts nothing at login.
    const EntryKeys keys = read_entry(in);
    if (keys.hidden || keys.gnome_disabled) return false;
    const auto program = keys.exec ? exec_program(*keys.exec) : std::nullopt;
    if (!program || !names_a_program(*program)) {
        log::info(kLog, "The start-at-login entry starts no program", {{"entry", *path}, {"exec", keys.exec.value_or("")}});
        return false;
    }
    return true;
}

Result<void> XdgAutostart::set_autostart(bool enabled) {
    auto path = entry_path();
    if (!path) return path.take_error();
    std::error_code ec;
    if (enabled) {
        // An entry that starts nothing would read as on and do nothing.
        if (!is_program(program_)) {
            return IoError::other("the program " + program_.string() +
                                  " is no longer there; start at login has no program to start");
        }
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return io_error(ec, path->parent_path());
        // An ordinary desktop file, readable by the session.
        auto r = write_file_atomically(*path, desktop_entry(name_, program_), 0644);
        if (!r) return r;
        log::info(kLog, "Start at login enabled", {{"entry", *path}});
        return {};
    }
    std::filesystem::remove(*path, ec);
    if (ec) return io_error(ec, *path);
    log::info(kLog, "Start at login disabled", {{"entry", *path}});
    return {};
}

}  // namespace talvo::platform::autostart
