#pragma once
// Opening a folder, file or address with the desktop's default application
// (the file manager for a folder). Code outside src/platform sees only this
// header; the Linux implementation and the recording fake lie beside it.

#include <chrono>
#include <memory>
#include <string>

#include "config/error.hpp"

namespace talvo::platform::opener {

class Opener {
public:
    virtual ~Opener() = default;
    // Starts the desktop's opener on `target` (an absolute path or an
    // address) and returns as soon as it has started; it is not waited for.
    // Fails with the operating system's text, "{} (os error {})".
    virtual Result<void> open(const std::string& target) = 0;
    // The same, for a caller that must know whether the target opened: it
    // also waits up to `patience` for the opener to end, and an end with a
    // failure status within it fails ("{} exited with status {}"). One still
    // running then counts as opened, as it may be the application itself.
    virtual Result<void> open_watched(const std::string& target, std::chrono::milliseconds patience) {
        (void)patience;
        return open(target);
    }
};

// The Linux opener: `program` (found along PATH) run directly with the
// target as its one argument, never through a shell.
std::unique_ptr<Opener> make_xdg_opener(std::string program = "xdg-open");

}  // namespace talvo::platform::opener
