#pragma once
// What the user's machine gave a conversation (a file read, a listing, the
// clipboard, a command's output, the memory, the selected text) and whether
// a call that sends its arguments off the machine (an address opened, a
// search, a page fetched, an application started) carries it. Such a call
// asks the user first, so a model turned against the user cannot quietly
// send out what it read.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_value.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {

// The texts kept for one conversation, each as local_text_form made it. A
// conversation has a list of its own: a turn keeps the one it began with.
using LocalTexts = std::shared_ptr<runtime::AsyncMutex<std::vector<std::string>>>;

// The fewest consecutive characters of a kept text that count as carrying
// it: fewer are common words and paths, more lets a secret out in pieces.
inline constexpr std::size_t kCarriedChars = 16;
// A kept text shorter than kCarriedChars but of at least this many
// characters (a short password) counts as carried only whole; a shorter one
// is not kept.
inline constexpr std::size_t kShortestKeptChars = 8;

// Whether what the tool answers was read from the user's machine.
bool returns_local_text(std::string_view tool);
// Whether the tool's arguments leave the machine.
bool sends_arguments_out(std::string_view tool);

// The form a text is kept and compared in: without white space at its ends,
// folded as fold_for_matching does (look-alikes, letter case, separators and
// invisible characters).
std::string local_text_form(std::string_view text);

// Whether the string values of `args` (nested ones included), joined in
// order, carry one of the kept texts: kCarriedChars or more consecutive
// characters of it, or a short one whole. Compared as written and after
// percent-decoding ("+" read as a blank too), with ASCII tab, CR and LF
// removed first (address parsers drop them before anything else), and in
// the folded form.
bool carries_local_text(const json::Value& args, const std::vector<std::string>& kept);

// Keeps the text for the rest of the conversation; one shorter than
// kShortestKeptChars, or kept already, adds nothing.
runtime::Task<void> keep_local_text(LocalTexts texts, std::string text);

}  // namespace talvo
