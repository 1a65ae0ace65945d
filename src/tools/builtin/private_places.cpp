#include "tools/builtin/private_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Under the home folder: keys and agents, password stores, cloud, cluster,
// registry and database credentials, tokens of git and of Feishu's
// command-line tool, shell and REPL histories, the mail and browser
// profiles that are not under the configuration folder, and the log some
// desktops keep of their programs' standard error (talvo's among them).
constexpr std::string_view kInHome[] = {
    ".ssh",
    ".gnupg",
    ".password-store",
    ".aws",
    ".azure",
    ".kube",
    ".netrc",
    ".git-credentials",
    ".docker/config.json",
    ".npmrc",
    ".pypirc",
    ".pgpass",
    ".vault-token",
    ".cargo/credentials.toml",
    ".cargo/credentials",
    ".lark-cli",
    ".local/share/keyrings",
    ".bash_history",
    ".zsh_history",
    ".zhistory",
    ".histfile",
    ".python_history",
    ".psql_history",
    ".mysql_history",
    ".node_repl_history",
    ".xsession-errors",
    ".xsession-errors.old",
    ".mozilla",
    ".thunderbird",
    ".var/app/org.mozilla.firefox",
    ".var/app/org.mozilla.Thunderbird",
    ".var/app/org.chromium.Chromium",
    ".var/app/com.google.Chrome",
    "snap/firefox",
    "snap/chromium",
    "snap/thunderbird",
};

// Under the configuration folder: the command-line tools of GitHub and of
// Google's cloud, rclone's and FileZilla's stored logins, and the browsers'
// profiles.
constexpr std::string_view kInConfig[] = {
    "gh",       "gcloud",         "rclone",         "filezilla",  "google-chrome", "google-chrome-beta",
    "google-chrome-unstable", "chromium", "BraveSoftware", "microsoft-edge", "vivaldi", "opera",
};

// Under the data folder: the desktop's keyrings, lark-cli's token store and
// fish's history.
constexpr std::string_view kInData[] = {"keyrings", "lark-cli", "fish"};

// A process's entries that show its environment, command line or memory.
constexpr std::array<std::string_view, 3> kProcessEntries = {"environ", "cmdline", "mem"};

std::optional<fs::path> absolute_folder(const platform::process::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The non-empty components of a path split on "/".
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) out.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// /proc/<pid>/{environ,cmdline,mem} and the same of a thread,
// /proc/<pid>/task/<tid>/...
bool process_secret(std::string_view real_path) {
    const std::vector<std::string> parts = components(real_path);
    if (parts.size() < 3 || parts[0] != "proc" || !all_digits(parts[1])) return false;
    const bool entry = std::find(kProcessEntries.begin(), kProcessEntries.end(), parts.back()) != kProcessEntries.end();
    if (parts.size() == 3) return entry;
    return parts.size() == 5 && parts[2] == "task" && all_digits(parts[3]) && entry;
}

// `path` is `place` or lies inside it, compared by whole components.
bool inside(std::string_view path, std::string_view place) {
    if (!path.starts_with(place)) return false;
    return path.size() == place.size() || place.ends_with('/') || path[place.size()] == '/';
}

// What the system follows before it gives up on a path (ELOOP).
constexpr int kMaxLinks = 40;
// The search for another name of a file looks at no more entries and no
// deeper than this; a search cut short counts as one that found it.
constexpr std::size_t kMaxSearched = 200000;
constexpr int kMaxSearchDepth = 64;

std::optional<std::string> link_target(const std::string& link) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// An absolute path with its links followed component by component, as the
// system would follow them; from the first component that is not there
// (or cannot be looked at) on, the rest is taken as written.
std::string resolved(const std::string& absolute) {
    std::vector<std::string> todo;  // the next component last
    auto push = [&](std::string_view text) {
        const auto parts = components(text);
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    push(absolute);
    std::string done;  // empty: the root
    bool walking = true;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            done.erase(std::min(done.rfind('/'), done.size()));
            continue;
        }
        std::string next = done + "/" + part;
        struct stat st {};
        if (walking && (::lstat(next.c_str(), &st) != 0 || (S_ISLNK(st.st_mode) && ++links > kMaxLinks))) {
            walking = false;
        } else if (walking && S_ISLNK(st.st_mode)) {
            if (auto target = link_target(next)) {
                if (target->starts_with('/')) done.clear();
                push(*target);
                continue;
            }
            walking = false;
        }
        done = std::move(next);
    }
    return done.empty() ? "/" : done;
}

// A place that is there, as the system knows it.
struct Known {
    dev_t dev;
    ino_t ino;
    bool folder;
    std::string path;
};

bool is_known(const struct stat& st, const std::vector<Known>& known) {
    return std::any_of(known.begin(), known.end(),
                       [&](const Known& k) { return k.dev == st.st_dev && k.ino == st.st_ino; });
}

// Whether a folder on the way to `real_path` (absolute, no links), or what
// it names, is a place, however else that place is reached.
bool known_on_the_way(std::string_view real_path, const std::vector<Known>& known) {
    for (std::size_t at = real_path.find('/', 1);; at = real_path.find('/', at + 1)) {
        const std::string prefix(real_path.substr(0, at));
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return false;
        if (is_known(st, known)) return true;
        if (at == std::string_view::npos) return false;
    }
}

// Whether the folder `dir_fd` (taken over) holds, at any depth, another
// name of `file`. Hard links stay on one file system: nothing else mounted
// inside is searched.
bool holds_name_of(int dir_fd, const struct stat& file, std::size_t& budget, int depth) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (budget-- == 0) {
            found = true;
            break;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != file.st_dev) continue;
        if (st.st_ino == file.st_ino) {
            found = true;
        } else if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxSearchDepth) {
                found = true;
                break;
            }
            const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) found = holds_name_of(child, file, budget, depth + 1);
        }
    }
    ::closedir(dir);
    return found;
}

bool named_in_a_place(const struct stat& file, const std::vector<Known>& known) {
    std::size_t budget = kMaxSearched;
    for (const Known& k : known) {
        if (!k.folder || k.dev != file.st_dev) continue;
        const int fd = ::open(k.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && holds_name_of(fd, file, budget, 0)) return true;
    }
    return false;
}

std::vector<Known> known_places(const std::vector<fs::path>& places) {
    std::vector<Known> out;
    for (const fs::path& place : places) {
        struct stat st {};
        if (::stat(place.c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino, S_ISDIR(st.st_mode), place.string()});
    }
    return out;
}

// Where an opened file really is, as the system reports it.
std::optional<std::string> real_path_of(int fd) { return link_target(fmt::format("/proc/self/fd/{}", fd)); }

}  // namespace

PrivatePlaces::PrivatePlaces(const platform::process::Environment& environment, const fs::path& app_data_dir) {
    if (!app_data_dir.empty()) places_.push_back(app_data_dir);
    places_.emplace_back(log::log_file_path(environment.get("HOME")));
    const auto home = absolute_folder(environment, "HOME");
    if (home) {
        for (std::string_view p : kInHome) places_.push_back(*home / p);
    }
    std::vector<fs::path> configs, datas;
    if (auto c = absolute_folder(environment, "XDG_CONFIG_HOME")) configs.push_back(*c);
    if (auto d = absolute_folder(environment, "XDG_DATA_HOME")) datas.push_back(*d);
    if (home) {
        configs.push_back(*home / ".config");
        datas.push_back(*home / ".local/share");
    }
    for (const fs::path& c : configs) {
        for (std::string_view p : kInConfig) places_.push_back(c / p);
    }
    for (const fs::path& d : datas) {
        for (std::string_view p : kInData) places_.push_back(d / p);
    }
}

bool PrivatePlaces::holds(std::string_view real_path) const {
    if (process_secret(real_path)) return true;
    for (const fs::path& place : places_) {
        // Compared as the system reports a path: with every link resolved,
        // so a place reached through a linked home folder still counts.
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(place, ec);
        const std::string text = ec ? place.lexically_normal().string() : real.string();
        if (inside(real_path, text)) return true;
    }
    return false;
}

bool PrivatePlaces::refuses_path(const std::string& path) const {
    std::string absolute = path;
    if (!path.starts_with('/')) {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (ec) return true;
        absolute = (here / path).string();
    }
    const std::string real = resolved(absolute);
    return holds(real) || known_on_the_way(real, known_places(places_));
}

bool PrivatePlaces::refuses_opened(int fd) const {
    const auto real = real_path_of(fd);
    struct stat st {};
    if (!real || ::fstat(fd, &st) != 0) return true;
    if (holds(*real)) return true;
    const std::vector<Known> known = known_places(places_);
    if (is_known(st, known) || known_on_the_way(*real, known)) return true;
    return S_ISREG(st.st_mode) && st.st_nlink > 1 && named_in_a_place(st, known);
}

}  // namespace talvo
