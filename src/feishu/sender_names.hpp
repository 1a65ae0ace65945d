#pragma once
// The sender-name cache's three steps, shared by the chat view's read and
// the inbox: note the senders the cache lacks, look them up one at a time
// (no lock held while the tool runs), then show the cached names.

#include <string>
#include <vector>

#include "feishu/cli.hpp"
#include "feishu/commands.hpp"
#include "feishu/records.hpp"
#include "runtime/task.hpp"

namespace talvo::feishu {

// Adds every non-empty sender id of `messages` that `names` lacks to
// `unknown`, each id once, in the order met.
void note_unknown_senders(const IdMap& names, const std::vector<LarkMessage>& messages,
                          std::vector<std::string>& unknown);

// Looks the ids up on the blocking pool, one after another, and caches each
// name found; a failed look-up is passed over and tried again next time.
runtime::Task<void> look_up_names(LarkCli cli, std::vector<std::string> ids, SharedIdMap names);

// The cached name for every message whose sender the cache knows.
void apply_cached_names(const IdMap& names, std::vector<LarkMessage>& messages);

}  // namespace talvo::feishu
