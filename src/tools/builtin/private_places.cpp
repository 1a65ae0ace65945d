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
#include <unordered_map>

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
    if (!real_path.starts_with("/proc/")) return false;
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

// The end of a walk: its path ("" for the root) and, when its last
// component is there, what it is.
struct Reached {
    std::string path;
    bool there = false;
    struct stat st {};
};

// The walk the system makes along `rest` from the real folder `from` (""
// for the root): each link followed as far as it leads, ".." taken from
// where the walk has got to; from the first component that is not there (or
// cannot be looked at) on, the rest is taken as written. `stop` sees each
// path the walk reaches before it is looked at (with no metadata), and
// again with its metadata when it is there and no link; the walk ends,
// answering nothing, as soon as `stop` says so.
template <class Stop>
std::optional<Reached> walk(std::string from, std::string_view rest, Stop&& stop) {
    std::vector<std::string> todo;  // the next component last
    auto push = [&](std::string_view text) {
        const auto parts = components(text);
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    push(rest);
    Reached at{std::move(from)};
    bool walking = true;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        at.there = false;
        if (part == "..") {
            at.path.erase(std::min(at.path.rfind('/'), at.path.size()));
            continue;
        }
        std::string next = at.path + "/" + part;
        if (stop(next, nullptr)) return std::nullopt;
        struct stat st {};
        if (walking && (::lstat(next.c_str(), &st) != 0 || (S_ISLNK(st.st_mode) && ++links > kMaxLinks))) {
            walking = false;
        } else if (walking && S_ISLNK(st.st_mode)) {
            if (auto target = link_target(next)) {
                if (target->starts_with('/')) at.path.clear();
                push(*target);
                continue;
            }
            walking = false;
        } else if (walking) {
            if (stop(next, &st)) return std::nullopt;
            at.there = true;
            at.st = st;
        }
        at.path = std::move(next);
    }
    return at;
}

// A place as written and where it is now, with what it is when it is there.
struct Place {
    std::string written;
    Reached real;
};

std::string absolute_text(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

// Where each place is now. The folders above the places are walked once
// for all of them: most share the home folder and a few folders in it.
class PlaceFinder {
public:
    const Reached& find(const fs::path& path) {
        const std::string key = path.string();
        if (auto it = found_.find(key); it != found_.end()) return it->second;
        const fs::path parent = path.parent_path();
        Reached here;
        if (parent == path || !path.has_filename()) {
            here.there = ::stat(path.c_str(), &here.st) == 0;
        } else {
            const Reached& above = find(parent);
            const std::string name = path.filename().string();
            here = *walk(above.path, name, [](const std::string&, const struct stat*) { return false; });
        }
        return found_.emplace(key, std::move(here)).first->second;
    }

private:
    // Node-based: what find gave stays where it is as others are added.
    std::unordered_map<std::string, Reached> found_;
};

// The places as they are at this moment: a place may appear, or become a
// link elsewhere, while talvo runs.
std::vector<Place> places_now(const std::vector<fs::path>& places) {
    std::optional<fs::path> here;
    PlaceFinder finder;
    std::vector<Place> out;
    out.reserve(places.size());
    for (const fs::path& place : places) {
        fs::path absolute = place;
        if (place.is_relative()) {
            if (!here) {
                std::error_code ec;
                here = fs::current_path(ec);
            }
            absolute = *here / place;
        }
        const std::string written = absolute_text(absolute);
        out.push_back({written, finder.find(fs::path(written))});
    }
    return out;
}

// Whether a path, as written or as a walk reaches it, names a place or
// lies inside one.
bool named(std::string_view path, const std::vector<Place>& places) {
    if (process_secret(path)) return true;
    return std::any_of(places.begin(), places.end(), [&](const Place& p) {
        return inside(path, p.written) || inside(path, p.real.path.empty() ? "/" : p.real.path);
    });
}

// Whether this is a place that is there, however it was reached.
bool is_place(const struct stat& st, const std::vector<Place>& places) {
    return std::any_of(places.begin(), places.end(), [&](const Place& p) {
        return p.real.there && p.real.st.st_dev == st.st_dev && p.real.st.st_ino == st.st_ino;
    });
}

// Whether the walk along `absolute` passes a place, by its name or by its
// identity, at any step: a path that climbs back out of a place ("..")
// has looked inside it.
bool passes_a_place(std::string_view absolute, const std::vector<Place>& places) {
    return !walk("", absolute, [&](const std::string& path, const struct stat* st) {
        return st ? is_place(*st, places) : named(path, places);
    });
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

bool named_in_a_place(const struct stat& file, const std::vector<Place>& places) {
    std::size_t budget = kMaxSearched;
    for (const Place& p : places) {
        if (!p.real.there || !S_ISDIR(p.real.st.st_mode) || p.real.st.st_dev != file.st_dev) continue;
        const int fd = ::open(p.real.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && holds_name_of(fd, file, budget, 0)) return true;
    }
    return false;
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

bool PrivatePlaces::refuses_path(const std::string& path) const {
    fs::path absolute = path;
    if (!path.starts_with('/')) {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (ec) return true;
        absolute = here / path;
    }
    const std::vector<Place> places = places_now(places_);
    // As written, and along the walk the system makes, links followed.
    return named(absolute_text(absolute), places) || passes_a_place(absolute.string(), places);
}

bool PrivatePlaces::refuses_opened(int fd) const {
    const auto real = real_path_of(fd);
    struct stat st {};
    if (!real || ::fstat(fd, &st) != 0) return true;
    const std::vector<Place> places = places_now(places_);
    if (is_place(st, places) || named(*real, places) || passes_a_place(*real, places)) return true;
    return S_ISREG(st.st_mode) && st.st_nlink > 1 && named_in_a_place(st, places);
}

bool PrivatePlaces::refuses_target(const std::string& path) const {
    if (refuses_path(path)) return true;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const bool refused = refuses_opened(fd);
    ::close(fd);
    return refused;
}

}  // namespace talvo
