/*
 * Replaces fallback sender names with looked-up ones in three steps: gather the ids missing from
 * the map, look them up one after another, then rewrite the messages from the map.
 */
#include "feishu/sender_names.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "feishu/messages.hpp"

namespace talvo::feishu {

void note_unknown_senders(const IdMap& names, const std::vector<LarkMessage>& messages,
                          std::vector<std::string>& unknown) {
    for (const auto& m : messages) {
        if (m.sender_id.empty() || names.contains(m.sender_id)) continue;
        if (std::find(unknown.begin(), unknown.end(), m.sender_id) == unknown.end()) unknown.push_back(m.sender_id);
    }
}

runtime::Task<void> look_up_names(LarkCli cli, std::vector<std::string> ids, SharedIdMap names) {
    for (const auto& id : ids) {
        auto lookup_job = [cli, id] { return get_user_name(cli, id); };
        auto looked_up = co_await runtime::spawn_blocking(std::move(lookup_job));
        // A failed job or lookup stores nothing, so the id still counts as unknown next time.
        if (!looked_up || !looked_up.value()) continue;
        // The map is locked only after the lookup has finished, so a slow tool run does not hold
        // the lock.
        auto cache = co_await names->lock();
        (*cache)[id] = *looked_up.value();
    }
}

void apply_cached_names(const IdMap& names, std::vector<LarkMessage>& messages) {
    for (auto& m : messages) {
        if (auto it = names.find(m.sender_id); it != names.end()) m.sender_name = it->second;
    }
}

}  // namespace talvo::feishu
