#include "platform/process/process.hpp"

#include <cerrno>

extern char** environ;

namespace talvo::platform::process {

namespace {

bool has_name(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

Environment Environment::from_process() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return Environment(std::move(entries));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    for (const auto& e : entries_) {
        if (has_name(e, name)) return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    for (auto& e : entries_) {
        if (has_name(e, name)) {
            e = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

Result<ProcessOutput> Launcher::run_with(const std::vector<std::string>&, const Environment&, const RunOptions&) {
    return IoError::from_errno(ENOSYS);
}

Result<void> Launcher::start_detached(const std::vector<std::string>&, const Environment&) {
    return IoError::from_errno(ENOSYS);
}

Result<std::string> Launcher::find_program(const std::string&, const Environment&) {
    return IoError::from_errno(ENOSYS);
}

}  // namespace talvo::platform::process
