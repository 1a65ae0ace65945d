/*
 * Turns an application's name into the command that starts it, by searching the desktop entry
 * files. The application folders are listed in order of precedence and walked with a single
 * Search, whose set of seen ids carries over from folder to folder. Each candidate file is
 * filtered, its Exec line is split into arguments, and only then is the name compared. The
 * resulting entry also records whether its command involves an interpreter. Other functions read
 * one given file, tell whether an entry belongs to the user and print a command; no program is
 * started here.
 */
#include "tools/builtin/desktop_entry.hpp"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <system_error>

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "Desktop Entry";
// Folders of entries are shallow; a deeper one is somebody's mistake or a loop.
constexpr int kMaxDepth = 4;
// Field codes that stand for files or addresses: none are given here.
constexpr std::string_view kFileCodes = "fFuUdDnNvm";

// Programs that power the machine off or end the session, and the
// desktops' logout and leave programs: an entry that runs one of them,
// directly or through a launcher, is no application the model may start.
constexpr std::string_view kSessionEnders[] = {
    "shutdown",           "poweroff",         "reboot",          "halt",
    "systemctl",          "loginctl",         "telinit",         "lxqt-leave",
    "gnome-session-quit", "xfce4-session-logout", "mate-session-save", "cinnamon-session-quit",
    "lxsession-logout",   "lxde-logout",      "ksmserver-logout-greeter", "budgie-session-dialog",
};

// Launchers and shells: they run whatever their arguments name, so an
// entry is never found by one of them as its program.
constexpr std::string_view kLaunchers[] = {
    "env",      "sh",        "bash",       "dash",      "zsh",         "fish",     "ksh",     "mksh",
    "csh",      "tcsh",      "busybox",    "flatpak",   "snap",        "sudo",     "pkexec",  "su",
    "doas",     "nohup",     "setsid",     "nice",      "ionice",      "taskset",  "stdbuf",  "timeout",
    "systemd-run", "dbus-launch", "dbus-run-session", "dbus-send", "gdbus", "qdbus", "gio", "gtk-launch",
    "xdg-open", "exo-open",  "kioclient",  "kioclient5", "kde-open",   "kde-open5", "python", "python3",
    "perl",     "ruby",      "node",       "java",      "wine",        "mono",     "gjs",     "firejail",
    "bwrap",
};

// Shells and interpreters, by the name of their program without a version
// ("python3.11" is python).
constexpr std::string_view kInterpreters[] = {
    "sh",     "bash",   "dash",  "zsh",   "fish",   "ksh",    "mksh",   "csh",    "tcsh",  "ash",
    "busybox", "python", "perl",  "ruby",  "node",   "nodejs", "java",   "wine",   "mono",  "gjs",
    "php",    "lua",    "luajit", "tclsh", "wish",   "pwsh",   "deno",   "bun",    "guile", "awk",
    "gawk",   "mawk",   "osascript", "Rscript", "expect",
};

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Copies GLib's string and frees the original, so callers own a plain std::string. A missing key
// or an unreadable value gives none. With `localized`, GLib picks the translation for the current
// locale and falls back to the untranslated value.
std::optional<std::string> string_key(GKeyFile* k, const char* key, bool localized = false) {
    gchar* v = localized ? g_key_file_get_locale_string(k, kGroup, key, nullptr, nullptr)
                         : g_key_file_get_string(k, kGroup, key, nullptr);
    if (!v) return std::nullopt;
    std::string out(v);
    g_free(v);
    return out;
}

// A missing or malformed value counts as false, since GLib returns FALSE on an error.
bool true_key(GKeyFile* k, const char* key) { return g_key_file_get_boolean(k, kGroup, key, nullptr) == TRUE; }

// The comparison is exact, including case; an entry without Categories is in none.
bool in_category(GKeyFile* k, std::string_view category) {
    gchar** list = g_key_file_get_string_list(k, kGroup, "Categories", nullptr, nullptr);
    if (!list) return false;
    bool found = false;
    for (gchar** c = list; *c && !found; ++c) found = category == *c;
    g_strfreev(list);
    return found;
}

bool listed(std::string_view program, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), program) != list.end();
}

// Whether any word of the command, its arguments' words included (a
// launcher's or a shell's command), is the file name of a program that
// `names` takes.
template <class Names>
bool names_a_program(const std::vector<std::string>& argv, Names names) {
    // Splitting at shell punctuation looks inside quoted scripts: the argument "sleep
    // 1;/sbin/poweroff" gives "sleep", "1" and "/sbin/poweroff", and the last is tested as
    // "poweroff". With "=" in the set, the value of an assignment is tested as a word too.
    constexpr std::string_view kBetweenWords = " \t\n;&|()<>`'\"$=";
    for (const std::string& arg : argv) {
        for (std::size_t at = 0; at < arg.size();) {
            // Without a further separator the search gives npos, which the minimum turns into the
            // end of the argument. Neighbouring separators give empty words, which neither list
            // contains.
            const std::size_t end = std::min(arg.find_first_of(kBetweenWords, at), arg.size());
            std::string_view word = std::string_view(arg).substr(at, end - at);
            if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
            if (names(word)) return true;
            at = end + 1;
        }
    }
    return false;
}

bool ends_the_session(const std::vector<std::string>& argv) {
    return names_a_program(argv, [](std::string_view word) { return listed(word, kSessionEnders); });
}

bool runs_an_interpreter(const std::vector<std::string>& argv) {
    return names_a_program(argv, [](std::string_view word) {
        // Strips a version from the end: "python3.11" loses "11", "." and "3" and becomes
        // "python". A word made only of such characters ends up empty, so emptiness is tested
        // before back().
        while (!word.empty() && (g_ascii_isdigit(word.back()) || word.back() == '.' || word.back() == '-')) {
            word.remove_suffix(1);
        }
        return listed(word, kInterpreters);
    });
}

// Whether `path` is `folder` or lies inside it, both as the system resolves them.
bool resolved_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    if (ec || real_folder.empty()) return false;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    // Compares whole path components, so /home/ab/x is not inside /home/a, as a plain string
    // prefix would have it. Reaching the folder's end means that all its components matched.
    auto [f, p] = std::mismatch(real_folder.begin(), real_folder.end(), real.begin(), real.end());
    return f == real_folder.end();
}

// Only ASCII letters are folded, whatever the locale; other bytes must be equal. The size check
// comes first because std::equal reads as many characters from `b` as `a` has.
bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// The user's folder comes before the system's, so its entries win. A relative or empty
// XDG_DATA_HOME is ignored in favour of HOME, and relative XDG_DATA_DIRS items are skipped.
std::vector<fs::path> application_folders(const platform::process::Environment& env) {
    auto absolute = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
    std::vector<fs::path> out;
    if (auto data = env.get("XDG_DATA_HOME"); absolute(data)) {
        out.push_back(fs::path(*data) / "applications");
    } else if (auto home = env.get("HOME"); absolute(home)) {
        out.push_back(fs::path(*home) / ".local/share/applications");
    }
    std::string dirs = env.get("XDG_DATA_DIRS").value_or("");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    // With "/a::/b" the items are "/a", "" and "/b", and the empty one is dropped. The last item
    // ends at the string's size, which puts `at` one past it and ends the loop.
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "applications");
        at = end + 1;
    }
    return out;
}

// The Exec line as an argument vector, with no file or address to hand on.
std::optional<std::vector<std::string>> command_of(const std::string& exec, const std::string& name,
                                                   const std::string& file) {
    gint argc = 0;
    gchar** parsed = nullptr;
    // Splits by shell quoting rules without running or expanding anything. An empty line or an
    // unclosed quote fails, and then there is no vector to free.
    if (!g_shell_parse_argv(exec.c_str(), &argc, &parsed, nullptr)) return std::nullopt;
    std::vector<std::string> argv;
    for (gint i = 0; i < argc; ++i) {
        const std::string_view arg = parsed[i];
        // Codes are replaced after the split, so a name with spaces remains a single argument.
        if (arg == "%c") {
            argv.push_back(name);
            continue;
        }
        if (arg == "%k") {
            argv.push_back(file);
            continue;
        }
        if (arg == "%i") continue;
        if (arg.size() == 2 && arg[0] == '%' && kFileCodes.find(arg[1]) != std::string_view::npos) continue;
        std::string kept;
        for (std::size_t j = 0; j < arg.size(); ++j) {
            // "--url=%u" becomes "--url=", "50%%" becomes "50%", and a lone "%" at the very end is
            // kept.
            if (arg[j] != '%' || j + 1 == arg.size()) {
                kept += arg[j];
            } else if (arg[++j] == '%') {
                kept += '%';
            }  // any other code inside an argument stands for nothing here
        }
        argv.push_back(std::move(kept));
    }
    g_strfreev(parsed);
    // A line holding only "%f" leaves no arguments, hence no program to start.
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    return argv;
}

// The state of one lookup. It refers to the caller's name and callback, so it must not outlive the
// call that made it.
struct Search {
    std::string_view name;
    const std::function<bool(const std::string&)>& program_exists;
    std::set<std::string> seen_ids;  // an id found earlier hides its later copies

    std::optional<DesktopEntry> look_at(const fs::path& file, const std::string& id) {
        // The id is recorded before the file is read, so a hidden or unreadable entry in an
        // earlier folder still masks a later one with the same id.
        if (!seen_ids.insert(id).second) return std::nullopt;
        KeyFile k(g_key_file_new());
        if (!g_key_file_load_from_file(k.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
        if (string_key(k.get(), "Type") != "Application") return std::nullopt;
        if (true_key(k.get(), "Hidden") || true_key(k.get(), "NoDisplay") || true_key(k.get(), "Terminal")) {
            return std::nullopt;
        }
        if (in_category(k.get(), "X-Leave")) return std::nullopt;
        const auto exec = string_key(k.get(), "Exec");
        if (!exec) return std::nullopt;
        if (auto try_exec = string_key(k.get(), "TryExec"); try_exec && !program_exists(*try_exec)) return std::nullopt;
        const std::string shown = string_key(k.get(), "Name", true).value_or("");
        auto argv = command_of(*exec, shown, file.string());
        if (!argv || ends_the_session(*argv)) return std::nullopt;

        const std::string program = fs::path(argv->front()).filename().string();
        // walk passes only ids ending in ".desktop", so the subtraction cannot wrap:
        // "kde4-app.desktop" gives "kde4-app".
        const std::string stem = id.substr(0, id.size() - std::string_view(".desktop").size());
        // Both the translated and the untranslated Name count. The program's own name counts only
        // when it is no launcher: an entry running "env app" is not found as "env".
        const bool named = same_ascii_case(name, stem) || same_ascii_case(name, shown) ||
                           same_ascii_case(name, string_key(k.get(), "Name").value_or("")) ||
                           (!listed(program, kLaunchers) && same_ascii_case(name, program));
        if (!named) return std::nullopt;
        // Must be worked out before `argv` is moved into the result.
        const bool interpreted = runs_an_interpreter(*argv);
        return DesktopEntry{file.string(), std::move(*argv), interpreted};
    }

    // Entries in sub-folders have ids joined with "-" (kde4/app.desktop is
    // kde4-app.desktop).
    std::optional<DesktopEntry> walk(const fs::path& folder, const std::string& prefix, int depth) {
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        // Uses the error code forms, which do not throw: a folder that cannot be opened gives no
        // entries, and an error midway keeps those already read.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
        // The system lists a folder in no fixed order; sorting makes the first match the same each
        // time.
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries) {
            const std::string leaf = e.path().filename().string();
            if (e.is_directory(ec)) {
                // The application folder itself is depth 0, so sub-folders up to four levels below
                // it are searched. is_directory follows links, so this bound also ends a loop of
                // links.
                if (depth < kMaxDepth) {
                    if (auto found = walk(e.path(), prefix + leaf + "-", depth + 1)) return found;
                }
            } else if (leaf.ends_with(".desktop")) {
                if (auto found = look_at(e.path(), prefix + leaf)) return found;
            }
        }
        return std::nullopt;
    }
};

}  // namespace

bool users_own_entry(const DesktopEntry& entry, const platform::process::Environment& env) {
    for (const char* key : {"HOME", "XDG_DATA_HOME"}) {
        const auto folder = env.get(key);
        // "/" is left out because every absolute path lies inside it, which would make each system
        // entry the user's own.
        if (folder && !folder->empty() && folder->front() == '/' && *folder != "/" && resolved_inside(entry.file, *folder)) {
            return true;
        }
    }
    return false;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& arg : argv) {
        if (!out.empty()) out += ' ';
        // An empty argument is not plain: unquoted, it would vanish from the line. Anything beyond
        // these characters is quoted, so "a b" is printed as 'a b'.
        const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
            return g_ascii_isalnum(c) || std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
        });
        if (plain) {
            out += arg;
            continue;
        }
        gchar* quoted = g_shell_quote(arg.c_str());
        out += quoted;
        g_free(quoted);
    }
    return out;
}

// Applies none of the search's filters: the type, the hidden flags and the kind of program are not
// looked at, only whether Exec gives a command.
std::optional<DesktopEntry> read_desktop_entry(const std::string& file) {
    KeyFile k(g_key_file_new());
    if (!g_key_file_load_from_file(k.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    const auto exec = string_key(k.get(), "Exec");
    if (!exec) return std::nullopt;
    auto argv = command_of(*exec, string_key(k.get(), "Name", true).value_or(""), file);
    if (!argv) return std::nullopt;
    const bool interpreted = runs_an_interpreter(*argv);
    return DesktopEntry{file, std::move(*argv), interpreted};
}

std::optional<DesktopEntry> find_desktop_entry(std::string_view name, const platform::process::Environment& env,
                                               const std::function<bool(const std::string&)>& program_exists) {
    // An entry without a Name is compared as "", which an empty name would match.
    if (name.empty()) return std::nullopt;
    // One Search serves all folders; a new one for each would forget the ids that earlier folders
    // have claimed.
    Search search{name, program_exists, {}};
    for (const fs::path& folder : application_folders(env)) {
        if (auto found = search.walk(folder, "", 0)) return found;
    }
    return std::nullopt;
}

}  // namespace talvo
