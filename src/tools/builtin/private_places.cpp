#include "tools/builtin/private_places.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>

#include "base/logging.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Under the home folder: keys and agents, password stores, cloud and
// cluster credentials, tokens of git and of Feishu's command-line tool, and
// the browsers whose profiles are not under the configuration folder.
constexpr std::array<std::string_view, 15> kInHome = {
    ".ssh",
    ".gnupg",
    ".password-store",
    ".aws",
    ".kube",
    ".netrc",
    ".git-credentials",
    ".lark-cli",
    ".local/share/keyrings",
    ".mozilla",
    ".var/app/org.mozilla.firefox",
    ".var/app/org.chromium.Chromium",
    ".var/app/com.google.Chrome",
    "snap/firefox",
    "snap/chromium",
};

// Under the configuration folder: GitHub's command-line tool and the
// browsers' profiles.
constexpr std::array<std::string_view, 9> kInConfig = {
    "gh",       "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium",
    "BraveSoftware", "microsoft-edge", "vivaldi",       "opera",
};

// Under the data folder: the desktop's keyrings.
constexpr std::array<std::string_view, 1> kInData = {"keyrings"};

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

// /proc/<pid>/{environ,cmdline,mem} and the same of a thread,
// /proc/<pid>/task/<tid>/...
bool process_secret(std::string_view real_path) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < real_path.size();) {
        const std::size_t next = real_path.find('/', at);
        const std::size_t end = next == std::string_view::npos ? real_path.size() : next;
        if (end > at) parts.push_back(real_path.substr(at, end - at));
        at = end + 1;
    }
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

}  // namespace talvo
