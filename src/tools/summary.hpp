#pragma once
// The one-line summary of a tool call's arguments that the user sees before
// approving the call.

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo {

// The longest prefix of at most `n` characters (Unicode scalar values); a
// character is never split and nothing is appended.
std::string truncate_chars(std::string_view text, std::size_t n);

// Summarises the arguments text exactly as the model sent it (not
// necessarily valid JSON). Never fails.
std::string summarize_arguments(std::string_view arguments);

}  // namespace talvo
