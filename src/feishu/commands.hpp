#pragma once
// The bodies of the Feishu commands that do more than one tool call: the
// chat view's message read (seen mark, sender names) and opening the Feishu
// window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/commands.hpp"
#include "config/error.hpp"
#include "feishu/cli.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo::feishu {

// Chat id → newest message id seen; open id → display name. Shared with the
// watcher and the inbox for the life of the process.
using IdMap = std::unordered_map<std::string, std::string>;
using SharedIdMap = std::shared_ptr<runtime::AsyncMutex<IdMap>>;

// Reads the chat's newest `limit` messages on the blocking pool, marks the
// newest as seen, seeds the other party's name of a one-to-one chat from
// `chat_name`, looks each sender the cache does not know up once (one run at
// a time, no lock held while the tool runs) and answers the messages with
// the cached names. Only the read can fail the call.
runtime::Task<CommandAnswer> fetch_messages(LarkCli cli, std::string chat_id, std::uint32_t limit,
                                            std::optional<std::string> chat_name, SharedIdMap last_seen,
                                            SharedIdMap user_names);

inline constexpr const char* kFeishuWindowLabel = "feishu";

// The Feishu window as the compiled window definitions describe it.
Result<platform::shell::WindowDefinition> feishu_window_definition();

// Shows and focuses the existing Feishu window, or creates it from
// `definition` and focuses it. A failure carries the shell's text and leaves
// the window as it was at that step.
Result<void> open_feishu_window(platform::shell::Shell& shell, const platform::shell::WindowDefinition& definition);

}  // namespace talvo::feishu
