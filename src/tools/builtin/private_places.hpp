#pragma once
// The places read_file and list_directory never show the model: talvo's
// own data folder and log, the usual credential stores and browser
// profiles, and what a process's /proc entry tells of its environment,
// command line and memory. The model reads whatever a page, a file or a
// window title told it to; these places hold what would let it act as the
// user elsewhere. Nothing here limits the tools that ask the user first.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"

namespace talvo {

class PrivatePlaces {
public:
    PrivatePlaces() = default;
    // The places of the user this environment names (HOME, XDG_CONFIG_HOME,
    // XDG_DATA_HOME), talvo's data folder among them.
    PrivatePlaces(const platform::process::Environment& environment, const std::filesystem::path& app_data_dir);

    // Whether a file or folder at this real path (absolute, no link on it,
    // as the system reports an opened file's) is one of the places or lies
    // inside one.
    bool holds(std::string_view real_path) const;

    // The places as written, for tests.
    const std::vector<std::filesystem::path>& places() const { return places_; }

private:
    std::vector<std::filesystem::path> places_;
};

}  // namespace talvo
