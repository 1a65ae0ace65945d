/*
 * Gathers the chats that wait for the user's answer. One blocking run lists the chats, then one
 * task per chat reads its latest messages, limited by a shared semaphore. Qualifying chats are
 * collected as the tasks finish, their unknown senders are looked up once at the end, and the
 * result is named, sorted and written as JSON. A chat that cannot be read is left out, so one bad
 * chat does not fail the whole inbox.
 */
#include "feishu/inbox.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "config/json_codec.hpp"
#include "feishu/chats.hpp"
#include "feishu/messages.hpp"
#include "feishu/sender_names.hpp"
#include "runtime/task_set.hpp"

namespace talvo::feishu {

runtime::Task<std::optional<CheckedChat>> inbox_check_chat(LarkCli cli, LarkChatSummary chat, std::string user_open_id,
                                                           std::shared_ptr<runtime::Semaphore> permits,
                                                           std::int64_t cutoff) {
    // Held until the coroutine ends, so the permit covers the whole tool run and not only its
    // start.
    auto permit = co_await permits->acquire();
    // Only the id is copied into the job; the summary itself stays here because a qualifying chat
    // is returned with it.
    auto read_job = [cli, id = chat.chat_id] { return list_messages(cli, id, kInboxPageSize); };
    auto read = co_await runtime::spawn_blocking(std::move(read_job));
    // A failed job, a failed read and an empty chat are treated alike: the chat does not qualify
    // and no error reaches the caller.
    if (!read || !read.value() || read.value()->empty()) co_return std::nullopt;
    std::vector<LarkMessage> messages = std::move(read.value()).value();
    const LarkMessage& newest = messages.front();
    // The comparison is strict, so a message stamped exactly at the cutoff still counts. If the
    // user wrote last, the chat needs no answer, however recent it is.
    if (newest.timestamp < cutoff || newest.sender_id == user_open_id) co_return std::nullopt;
    co_return CheckedChat{std::move(chat), std::move(messages)};
}

runtime::Task<CommandAnswer> fetch_inbox(LarkCli cli, std::string user_open_id, SharedIdMap user_names,
                                         MillisClock now) {
    auto list_job = [cli] { return list_chats(cli); };
    auto listed = co_await runtime::spawn_blocking(std::move(list_job));
    if (!listed) co_return CommandAnswer::error(listed.error().display());
    if (!listed.value()) co_return CommandAnswer::error(listed.value().error().display());
    // Read once, so every chat is measured against the same moment. The window is 172,800,000 ms:
    // with a clock at 1,000,000,000 the cutoff is 827,200,000.
    const std::int64_t cutoff = now() - kRecentWindowMs;

    auto permits = std::make_shared<runtime::Semaphore>(kInboxParallelChecks);
    runtime::TaskSet<std::optional<CheckedChat>> checks;
    for (auto& chat : listed.value().value()) {
        // Every chat gets its task at once; the tasks beyond the permits wait inside
        // inbox_check_chat.
        checks.spawn(inbox_check_chat(cli, std::move(chat), user_open_id, permits, cutoff));
    }

    std::vector<CheckedChat> found;
    std::vector<std::string> unknown;  // each id once, in the order met
    while (auto done = co_await checks.join_next()) {
        // The first test drops a task that did not complete, the second a chat that did not
        // qualify.
        if (!done->ok() || !done->value()) continue;
        CheckedChat& checked = *done->value();
        {
            // Senders are noted before the messages are moved into `found`; the shared `unknown`
            // list keeps one id from being looked up for several chats.
            auto names = co_await user_names->lock();
            note_unknown_senders(*names, checked.messages, unknown);
        }
        found.push_back(std::move(checked));
    }

    // Only once every check has ended.
    auto looking_up = look_up_names(cli, std::move(unknown), user_names);
    co_await std::move(looking_up);

    std::vector<LarkChatMessages> inbox;
    inbox.reserve(found.size());
    {
        auto names = co_await user_names->lock();
        for (auto& checked : found) {
            apply_cached_names(*names, checked.messages);
            inbox.push_back(LarkChatMessages{std::move(checked.chat.chat_id), std::move(checked.chat.name),
                                             std::move(checked.chat.chat_type), std::move(checked.messages), ""});
        }
    }
    // The zero puts a chat without messages last. Equal timestamps keep the order in which the
    // chats were found, because the sort is stable.
    auto newest = [](const LarkChatMessages& c) { return c.messages.empty() ? 0 : c.messages.front().timestamp; };
    std::stable_sort(inbox.begin(), inbox.end(),
                     [&](const LarkChatMessages& a, const LarkChatMessages& b) { return newest(a) > newest(b); });
    co_return CommandAnswer::value(json::to_text(inbox));
}

}  // namespace talvo::feishu
