#pragma once
// The inbox: across all chats, those whose newest message is at most 48
// hours old and not the user's own, each with the messages read (newest
// chat first). Sender names come from the shared name cache, filled here for
// the senders it lacks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/commands.hpp"
#include "feishu/cli.hpp"
#include "feishu/clock.hpp"
#include "feishu/commands.hpp"
#include "feishu/records.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace talvo::feishu {

// Enough of a conversation for the reply assistant to read.
inline constexpr std::uint32_t kInboxPageSize = 20;
// Each check runs a child process; at most this many at once per call.
inline constexpr std::size_t kInboxParallelChecks = 8;

// A chat that qualified, with every message read.
struct CheckedChat {
    LarkChatSummary chat;
    std::vector<LarkMessage> messages;
};

// Reads the chat's newest messages under a permit of `permits`; the chat
// qualifies when the newest is at or after `cutoff` and not from `user_open_id`.
runtime::Task<std::optional<CheckedChat>> inbox_check_chat(LarkCli cli, LarkChatSummary chat, std::string user_open_id,
                                                           std::shared_ptr<runtime::Semaphore> permits,
                                                           std::int64_t cutoff);

// The inbox as a JSON array of LarkChatMessages (draft empty). Fails only
// when the chat list does.
runtime::Task<CommandAnswer> fetch_inbox(LarkCli cli, std::string user_open_id, SharedIdMap user_names,
                                         MillisClock now = system_millis);

}  // namespace talvo::feishu
