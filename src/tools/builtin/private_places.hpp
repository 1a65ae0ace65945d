#pragma once
// The places read_file and list_directory never show the model, and
// open_app never hands the desktop's opener: talvo's
// own data folder and log, the usual credential stores, shell and REPL
// histories, browser and mail profiles, and what a process's /proc entry
// tells of its environment, command line and memory. The model reads
// whatever a page, a file or a window title told it to; these places hold
// what would let it act as the user elsewhere. A place is known by its path
// and by its identity (device and inode), so that a bind mount, a hard link
// or another path to it is refused as well. Nothing here limits the tools
// that ask the user first.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace talvo {

class PrivatePlaces {
public:
    PrivatePlaces() = default;
    // The places of the user this environment names (HOME, XDG_CONFIG_HOME,
    // XDG_DATA_HOME), talvo's data folder among them.
    PrivatePlaces(const platform::process::Environment& environment, const std::filesystem::path& app_data_dir);

    // Whether `path`, as the model wrote it, names a place or passes one,
    // told before anything in a place is looked at and whether or not it
    // exists, so that the answer says nothing of what a place holds. Judged
    // as written (lexically normalised: a private name that is a link stays
    // private) and along the walk the system would make, its links followed
    // as far as they lead: each path and each existing folder on the way,
    // by path and by identity, so that one climbing back out of a place
    // with ".." is refused as the place is.
    bool refuses_path(const std::string& path) const;

    // Whether an opened file or folder is a place or lies in one: by its
    // real path, its identity and that of each folder above it, and for a
    // file of more than one name, whether a place holds another name of it.
    // One whose place cannot be told counts as private.
    bool refuses_opened(int fd) const;

    // refuses_path, and for a path that leads to something, refuses_opened
    // of what it leads to now: for a tool that hands the path on rather
    // than opening it itself.
    bool refuses_target(const std::string& path) const;

    // The places as written, for tests.
    const std::vector<std::filesystem::path>& places() const { return places_; }

private:
    std::vector<std::filesystem::path> places_;
};

}  // namespace talvo
