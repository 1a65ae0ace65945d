#include "config/history_commands.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/deferred_save.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "config/store.hpp"
#include "status/status.hpp"

namespace talvo {
namespace {

constexpr std::string_view kHistoryLog = "talvo_lib::config::history";

void announce(SettingsHost& host) {
    (void)host.emit(kConfigUpdatedEvent, "null");
    (void)host.emit("app:status", json::to_compact(app_status_to_value(build_app_status())));
}

// Applies `change` to the live history under the settings lock and, when it
// changed anything, announces it as update_config does ("config:updated")
// and answers at once; the file is saved just after, in the background, with
// whatever else changed by then. A save that fails is noted as any failed
// save is and announced again, so the windows show the settings as unsaved;
// one that clears an earlier failure is announced too. After a good save the
// cloud sync starts when it is on.
CommandAnswer change_live_history(const std::shared_ptr<SettingsHost>& host,
                                  const std::function<bool(AppConfig&)>& change, std::string answer) {
    bool changed = false;
    host->with_settings([&](AppConfig& live) {
        changed = change(live);
        if (changed) announce(*host);
    });
    if (!changed) return CommandAnswer::value(std::move(answer));
    const auto app_dir = host->app_data_dir();
    save_soon(app_dir, [host, app_dir] {
        bool start_sync = false;
        host->with_settings([&](AppConfig& live) {
            const bool was_unsaved = unsaved_settings_reason(app_dir).has_value();
            const auto saved = save_config(app_dir, live, host->credentials());
            if (!saved) log::warn(kHistoryLog, "Failed to save the history", {{"error", saved.error().display()}});
            if (!saved || was_unsaved) announce(*host);
            start_sync = saved.ok() && live.general.cloud_sync_enabled;
        });
        if (start_sync) host->start_cloud_sync();
    });
    return CommandAnswer::value(std::move(answer));
}

}  // namespace

CommandAnswer add_history_record(const std::shared_ptr<SettingsHost>& host, HistoryRecord record) {
    return change_live_history(
        host,
        [&](AppConfig& live) {
            auto& records = live.history.records;
            // A chat's record comes anew each turn; a mark set on it in the
            // history meanwhile stays.
            std::erase_if(records, [&](const HistoryRecord& r) {
                if (r.id != record.id) return false;
                record.poor_quality = record.poor_quality || r.poor_quality;
                return true;
            });
            live.stats.total_chars_raw += utf16_length(record.raw_text);
            live.stats.total_dictation_seconds += record.duration_seconds.value_or(0.0);
            records.insert(records.begin(), std::move(record));
            return true;
        },
        "null");
}

CommandAnswer remove_history_records(const std::shared_ptr<SettingsHost>& host, const std::vector<std::string>& ids) {
    const std::unordered_set<std::string> gone(ids.begin(), ids.end());
    std::size_t removed = 0;
    auto answer = change_live_history(
        host,
        [&](AppConfig& live) {
            removed = std::erase_if(live.history.records, [&](const HistoryRecord& r) { return gone.contains(r.id); });
            return removed > 0;
        },
        "");
    if (answer.ok) answer.text = std::to_string(removed);
    return answer;
}

CommandAnswer set_history_quality(const std::shared_ptr<SettingsHost>& host, const std::string& id, bool poor_quality) {
    return change_live_history(
        host,
        [&](AppConfig& live) {
            bool changed = false;
            for (auto& r : live.history.records) {
                if (r.id != id || r.poor_quality == poor_quality) continue;
                r.poor_quality = poor_quality;
                changed = true;
            }
            return changed;
        },
        "null");
}

CommandAnswer get_history(SettingsHost& host, std::size_t offset, std::size_t limit) {
    std::vector<HistoryRecord> page;
    std::size_t total = 0;
    host.with_settings([&](AppConfig& live) {
        const auto& records = live.history.records;
        total = records.size();
        const std::size_t from = std::min(offset, total);
        const std::size_t to = from + std::min(limit, total - from);
        page.assign(records.begin() + static_cast<std::ptrdiff_t>(from), records.begin() + static_cast<std::ptrdiff_t>(to));
    });
    std::string out = "{\"total\":" + std::to_string(total) + ",\"records\":" + json::to_text(page) + "}";
    return CommandAnswer::value(std::move(out));
}

CommandAnswer get_history_ids(SettingsHost& host) {
    std::vector<std::string> ids;
    host.with_settings([&](AppConfig& live) {
        ids.reserve(live.history.records.size());
        for (const auto& r : live.history.records) ids.push_back(r.id);
    });
    return CommandAnswer::value(json::to_text(ids));
}

}  // namespace talvo
