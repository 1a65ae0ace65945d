#pragma once
// The application the user was working in when a session started: captured
// at every session start, kept in the application state, and used in the
// assistant's and the polishing prompts.

#include <optional>
#include <string>

namespace talvo {

struct ForegroundContext {
    std::string app_name;      // the process image's file stem; empty when unknown
    std::string window_title;  // empty when the window has none
    std::optional<std::string> selected_text;  // read for chat sessions only

    bool operator==(const ForegroundContext&) const = default;
};

}  // namespace talvo
