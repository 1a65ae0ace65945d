#include "config/app_config.hpp"

#include <atomic>

#include "config/json_codec.hpp"

namespace talvo {
namespace {
HistoryConfig empty_history() { return {}; }
StatsConfig zero_stats() { return {}; }
UserProfileConfig empty_profile() { return {}; }
}  // namespace
}  // namespace talvo

namespace talvo::json {

template <>
struct Describe<AppConfig> {
    using R = AppConfig;
    static constexpr auto desc = record<R>("AppConfig",
                                           field("general", &R::general),
                                           field("hotkey", &R::hotkey),
                                           field("audio", &R::audio),
                                           field("stt", &R::stt),
                                           field("polish", &R::polish),
                                           field("ai", &R::ai),
                                           field("volcAsr", &R::volc_asr).or_default(default_volc_asr_config),
                                           field("dictionary", &R::dictionary).or_default(default_dictionary_config),
                                           field("history", &R::history).or_default(empty_history),
                                           field("translation", &R::translation).or_default(default_translation_config),
                                           field("stats", &R::stats).or_default(zero_stats),
                                           field("profile", &R::profile).or_default(empty_profile),
                                           field("feishu", &R::feishu).or_default(default_feishu_config),
                                           field("auth", &R::auth).or_default(default_auth_config));
};

}  // namespace talvo::json

namespace talvo {

TALVO_JSON_DEFINE(AppConfig)

AppConfig default_app_config() {
    AppConfig c;
    c.general = GeneralConfig{"zh-CN", false, true, false, std::nullopt, false};
    c.hotkey = default_hotkey_config();
    c.audio = AudioDeviceConfig{std::nullopt};
    c.stt = SttSettingsConfig{"sensevoice-small", "zh-CN", default_stt_provider()};
    c.polish = PolishSettingsConfig{true, true, true, true, ""};
    c.ai = AiProviderConfig{"openai", "", "", "", "", "", "", true};
    c.volc_asr = default_volc_asr_config();
    c.dictionary = default_dictionary_config();
    c.history = empty_history();
    c.translation = default_translation_config();
    c.stats = zero_stats();
    c.profile = empty_profile();
    c.feishu = default_feishu_config();
    c.auth = default_auth_config();
    return c;
}

std::optional<std::string> config_patch_shape_error(const json::Value& patch) {
    if (!patch.is_object()) return fmt::format("invalid type: {}, expected a map", json::unexpected_value(patch));
    std::optional<std::string> error;
    json::detail::for_each_indexed(json::Describe<AppConfig>::desc.fields, [&](auto, const auto& f) {
        const auto section = patch.find(f.key);
        if (error || section == patch.end() || !section->is_array()) return;
        error = fmt::format("invalid type: sequence, expected a map for `{}`", f.key);
    });
    return error;
}

Result<AppConfig> parse_app_config(std::string_view text) { return json::from_text<AppConfig>(text); }
Result<AppConfig> app_config_from_value(const json::Value& value) { return json::from_value<AppConfig>(value); }
namespace {
std::atomic<std::uint64_t> history_writes{0};
void count_history(const AppConfig& config) {
    if (!config.history.records.empty()) history_writes.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

std::uint64_t history_serialisations() { return history_writes.load(std::memory_order_relaxed); }

std::string write_app_config_pretty(const AppConfig& config) {
    count_history(config);
    return json::to_pretty_text(config);
}
std::string write_app_config_compact(const AppConfig& config) {
    count_history(config);
    return json::to_text(config);
}
json::Value app_config_to_value(const AppConfig& config) {
    count_history(config);
    return json::to_value(config);
}

}  // namespace talvo
