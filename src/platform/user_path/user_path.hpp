#pragma once
// Making one program reachable by its bare name for the user's later shells
// and programs. On this platform that is a link named like the program in
// the user's own executable folder, $HOME/.local/bin, which the usual login
// profiles put on PATH; no start-up file is ever edited. Code outside
// src/platform sees only this header; the Linux layer and the scriptable fake
// for tests lie beside it.

#include <filesystem>
#include <memory>
#include <optional>

#include "config/error.hpp"

namespace talvo::platform::user_path {

class UserPath {
public:
    virtual ~UserPath() = default;

    // Puts `program` (an absolute path) on the user's path. Our own entry
    // already there changes nothing; a foreign one is never replaced.
    // Failures are Feishu errors: "open {folder}: {reason}" when the user's
    // folder cannot be reached or made, "write PATH: {reason}" when the entry
    // cannot be written or the place is taken.
    virtual Result<void> add(const std::filesystem::path& program) = 0;

    // Takes our entry for `program` off again; anything else stays. Nothing
    // to remove is success. Failures as for add().
    virtual Result<void> remove(const std::filesystem::path& program) = 0;
};

// The user's executable folder under `home`; without a home every call fails
// with the "open" error.
std::shared_ptr<UserPath> make_linux_user_path(std::optional<std::filesystem::path> home);

}  // namespace talvo::platform::user_path
