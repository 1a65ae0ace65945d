// Descriptions of the settings sections: keys, read-only aliases, defaults.
#include <algorithm>
#include <limits>

#include "config/auth.hpp"
#include "config/dictionary.hpp"
#include "config/feishu.hpp"
#include "config/general.hpp"
#include "config/json_codec.hpp"
#include "config/language_model.hpp"
#include "config/speech.hpp"

namespace talvo {

namespace {
bool yes() { return true; }
std::string colleague() { return "colleague"; }
std::string formal() { return "formal"; }
std::string server_url_default() { return kDefaultAuthServerUrl; }
// The public OAuth client id of the desktop application.
std::string client_id_default() { return "Qm7tXw4pLs8vNc2hRf6yTd1bGz5kJe3a"; }
}  // namespace

std::string default_stt_provider() { return "volc"; }
std::string default_resource_id() { return "volc.seedasr.sauc.duration"; }
std::string default_auth_provider() { return "velk"; }

}  // namespace talvo

namespace talvo::json {

template <>
struct Describe<DictionaryWord> {
    using R = DictionaryWord;
    static constexpr auto desc = record<R>("DictionaryWord",
                                           field("id", &R::id),
                                           field("text", &R::text),
                                           field("source", &R::source),
                                           field("description", &R::description).omit_when_none(),
                                           field("frequency", &R::frequency).or_default());
};

template <>
struct Describe<DictionaryConfig> {
    using R = DictionaryConfig;
    static constexpr auto desc = record<R>("DictionaryConfig",
                                           field("words", &R::words).or_default(),
                                           field("autoLearnEnabled", &R::auto_learn_enabled).or_default(yes));
};

template <>
struct Describe<StatsConfig> {
    using R = StatsConfig;
    static constexpr auto desc = record<R>("StatsConfig",
                                           field("totalCharsRaw", &R::total_chars_raw).or_default(),
                                           field("totalDictationSeconds", &R::total_dictation_seconds).or_default(),
                                           field("totalSessions", &R::total_sessions).or_default(),
                                           field("totalJudgeCalls", &R::total_judge_calls).or_default(),
                                           field("totalWordsLearned", &R::total_words_learned).or_default(),
                                           field("totalWordsUndone", &R::total_words_undone).or_default(),
                                           field("totalCorrections", &R::total_corrections).or_default());
};

template <>
struct Describe<CloseAction> {
    static constexpr auto desc = enumeration(std::pair{CloseAction::Quit, std::string_view("quit")},
                                             std::pair{CloseAction::Minimize, std::string_view("minimize")});
};

template <>
struct Describe<GeneralConfig> {
    using R = GeneralConfig;
    static constexpr auto desc =
        record<R>("GeneralConfig",
                  field("language", &R::language),
                  field("autoStart", &R::auto_start).alias("auto_start"),
                  field("minimizeToTray", &R::minimize_to_tray).alias("minimize_to_tray"),
                  field("onboardingCompleted", &R::onboarding_completed).alias("onboarding_completed").or_default(),
                  field("closeAction", &R::close_action).alias("close_action").or_default(),
                  field("cloudSyncEnabled", &R::cloud_sync_enabled).alias("cloud_sync_enabled").or_default());
};

template <>
struct Describe<HotkeyConfig> {
    using R = HotkeyConfig;
    static constexpr auto desc = record<R>("HotkeyConfig",
                                           field("toggle", &R::toggle),
                                           field("toggleTranslate", &R::toggle_translate).alias("toggle_translate").or_default(),
                                           field("toggleChat", &R::toggle_chat).alias("toggle_chat").or_default());
};

template <>
struct Describe<AudioDeviceConfig> {
    static constexpr auto desc =
        record<AudioDeviceConfig>("AudioDeviceConfig", field("deviceId", &AudioDeviceConfig::device_id).alias("device_id"));
};

template <>
struct Describe<SttSettingsConfig> {
    using R = SttSettingsConfig;
    static constexpr auto desc = record<R>("SttSettingsConfig",
                                           field("modelId", &R::model_id).alias("model_id"),
                                           field("language", &R::language),
                                           field("provider", &R::provider).or_default(default_stt_provider));
};

template <>
struct Describe<VolcAsrConfig> {
    using R = VolcAsrConfig;
    static constexpr auto desc = record<R>("VolcAsrConfig",
                                           field("enabled", &R::enabled),
                                           field("appId", &R::app_id).alias("app_id"),
                                           field("accessToken", &R::access_token).alias("access_token"),
                                           field("resourceId", &R::resource_id).or_default(default_resource_id),
                                           field("useBuiltin", &R::use_builtin).or_default(yes));
};

template <>
struct Describe<PolishSettingsConfig> {
    using R = PolishSettingsConfig;
    static constexpr auto desc =
        record<R>("PolishSettingsConfig",
                  field("enabled", &R::enabled),
                  field("enablePunctuation", &R::enable_punctuation).alias("enable_punctuation"),
                  field("enableFormatting", &R::enable_formatting).alias("enable_formatting"),
                  field("enableFillerRemoval", &R::enable_filler_removal).alias("enable_filler_removal"),
                  field("customPrompt", &R::custom_prompt).or_default());
};

template <>
struct Describe<AiProviderConfig> {
    using R = AiProviderConfig;
    static constexpr auto desc = record<R>("AiProviderConfig",
                                           field("provider", &R::provider),
                                           field("baseUrl", &R::base_url).alias("base_url"),
                                           field("model", &R::model),
                                           field("apiKey", &R::api_key).or_default(),
                                           field("polishModel", &R::polish_model).or_default(),
                                           field("translationModel", &R::translation_model).or_default(),
                                           field("chatModel", &R::chat_model).or_default(),
                                           field("useBuiltin", &R::use_builtin).or_default(yes));
};

template <>
struct Describe<TranslationConfig> {
    using R = TranslationConfig;
    static constexpr auto desc = record<R>("TranslationConfig",
                                           field("enabled", &R::enabled),
                                           field("targetLanguage", &R::target_language));
};

template <>
struct Describe<UserProfileConfig> {
    using R = UserProfileConfig;
    static constexpr auto desc = record<R>("UserProfileConfig",
                                           field("occupation", &R::occupation).or_default(),
                                           field("interests", &R::interests).or_default(),
                                           field("bio", &R::bio).or_default());
};

template <>
struct Describe<ContactProfile> {
    using R = ContactProfile;
    static constexpr auto desc = record<R>("ContactProfile",
                                           field("chatId", &R::chat_id),
                                           field("displayName", &R::display_name),
                                           field("relationship", &R::relationship).or_default(colleague),
                                           field("tone", &R::tone).or_default(formal));
};

template <>
struct Describe<FeishuConfig> {
    using R = FeishuConfig;
    static constexpr auto desc = record<R>("FeishuConfig",
                                           field("enabled", &R::enabled),
                                           field("appId", &R::app_id).or_default(),
                                           field("contacts", &R::contacts).or_default());
};

template <>
struct Describe<UserSummary> {
    using R = UserSummary;
    static constexpr auto desc = record<R>("UserSummary",
                                           field("sub", &R::sub),
                                           field("username", &R::username),
                                           field("email", &R::email),
                                           field("nickname", &R::nickname).or_default(),
                                           field("avatarUrl", &R::avatar_url).or_default());
};

template <>
struct Describe<AuthConfig> {
    using R = AuthConfig;
    static constexpr auto desc = record<R>("AuthConfig",
                                           field("serverUrl", &R::server_url).or_default(server_url_default),
                                           field("clientId", &R::client_id).or_default(client_id_default),
                                           field("user", &R::user).or_default(),
                                           field("expiresAt", &R::expires_at).or_default(),
                                           field("provider", &R::provider).or_default(default_auth_provider));
};

}  // namespace talvo::json

namespace talvo {

TALVO_JSON_DEFINE(DictionaryWord)
TALVO_JSON_DEFINE(DictionaryConfig)
TALVO_JSON_DEFINE(StatsConfig)
TALVO_JSON_DEFINE(CloseAction)
TALVO_JSON_DEFINE(GeneralConfig)
TALVO_JSON_DEFINE(HotkeyConfig)
TALVO_JSON_DEFINE(AudioDeviceConfig)
TALVO_JSON_DEFINE(SttSettingsConfig)
TALVO_JSON_DEFINE(VolcAsrConfig)
TALVO_JSON_DEFINE(PolishSettingsConfig)
TALVO_JSON_DEFINE(AiProviderConfig)
TALVO_JSON_DEFINE(TranslationConfig)
TALVO_JSON_DEFINE(UserProfileConfig)
TALVO_JSON_DEFINE(ContactProfile)
TALVO_JSON_DEFINE(FeishuConfig)
TALVO_JSON_DEFINE(UserSummary)
TALVO_JSON_DEFINE(AuthConfig)

std::vector<const DictionaryWord*> most_used_first(const std::vector<DictionaryWord>& words) {
    std::vector<const DictionaryWord*> ranked;
    ranked.reserve(words.size());
    for (const auto& word : words) ranked.push_back(&word);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const DictionaryWord* a, const DictionaryWord* b) { return a->frequency > b->frequency; });
    return ranked;
}

void DictionaryWord::bump_frequency() {
    if (frequency < std::numeric_limits<std::uint32_t>::max()) ++frequency;
}

DictionaryConfig default_dictionary_config() { return DictionaryConfig{{}, true}; }

HotkeyConfig default_hotkey_config() { return HotkeyConfig{"Alt+Period", "Alt+Slash", "Alt+Space"}; }

VolcAsrConfig default_volc_asr_config() { return VolcAsrConfig{true, "", "", default_resource_id(), true}; }

TranslationConfig default_translation_config() { return TranslationConfig{false, "en-US"}; }

FeishuConfig default_feishu_config() { return FeishuConfig{false, "", {}}; }

AuthConfig default_auth_config() {
    return AuthConfig{server_url_default(), client_id_default(), std::nullopt, std::nullopt, default_auth_provider()};
}

std::string serialize_user_summary(const UserSummary& user) { return json::to_text(user); }
json::Value user_summary_to_value(const UserSummary& user) { return json::to_value(user); }
json::Value dictionary_word_to_value(const DictionaryWord& word) { return json::to_value(word); }

}  // namespace talvo
