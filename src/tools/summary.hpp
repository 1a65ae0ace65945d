#pragma once
// What the user sees of a tool call's arguments before approving it.

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo {

// The longest prefix of at most `n` characters (Unicode scalar values); a
// character is never split and nothing is appended.
std::string truncate_chars(std::string_view text, std::size_t n);

// The most a card shows: a call whose summary would be longer is refused
// before anyone is asked, never shown cut.
inline constexpr std::size_t kLongestCardBytes = 64 * 1024;

// The summary of a call of `tool` with the arguments text exactly as the
// model sent it (not necessarily valid JSON). For the tools that ask before
// they run it is made only of the arguments that tool reads, each whole, so
// the user approves exactly what will run: run_command "$ {command}" (behind
// "{working_dir} " when one is given), write_file "{path} ({bytes}B)" and
// on the next line the content,
// delete_path "{path}", move_path "{source} → {destination}"; and for the
// tools that ask when their arguments would carry off what the machine gave,
// open_url and web_fetch "{url}", open_app "{name}", web_search
// "搜索: {query}". Their text whole when the tool would find its main
// argument missing. For any other tool, the one-line summary below. Never
// fails.
std::string summarize_call(std::string_view tool, std::string_view arguments);

// The one-line summary of arguments whatever the tool: the first of
// `command`, `path` (with the size of `content`), `destination`, `url`,
// `name`, `text`, `query`, `content` that is a text, else the text itself.
// A text cut to fit ends in "…". Never fails.
std::string summarize_arguments(std::string_view arguments);

}  // namespace talvo
