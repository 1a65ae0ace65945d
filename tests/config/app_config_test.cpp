// The settings document and its sections: defaults, aliases, required keys,
// array forms and the exact refusal texts, through both readers.
#include "config/app_config.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "config/json_codec.hpp"

namespace talvo {
namespace {

const char* kDefaultPretty = R"({
  "general": {
    "language": "zh-CN",
    "autoStart": false,
    "minimizeToTray": true,
    "onboardingCompleted": false,
    "closeAction": null,
    "cloudSyncEnabled": false
  },
  "hotkey": {
    "toggle": "Alt+Period",
    "toggleTranslate": "Alt+Slash",
    "toggleChat": "Alt+Space"
  },
  "audio": {
    "deviceId": null
  },
  "stt": {
    "modelId": "sensevoice-small",
    "language": "zh-CN",
    "provider": "volc"
  },
  "polish": {
    "enabled": true,
    "enablePunctuation": true,
    "enableFormatting": true,
    "enableFillerRemoval": true,
    "customPrompt": ""
  },
  "ai": {
    "provider": "openai",
    "baseUrl": "",
    "model": "",
    "apiKey": "",
    "polishModel": "",
    "translationModel": "",
    "chatModel": "",
    "useBuiltin": true
  },
  "volcAsr": {
    "enabled": true,
    "appId": "",
    "accessToken": "",
    "resourceId": "volc.seedasr.sauc.duration",
    "useBuiltin": true
  },
  "dictionary": {
    "words": [],
    "autoLearnEnabled": true
  },
  "history": {
    "records": []
  },
  "translation": {
    "enabled": false,
    "targetLanguage": "en-US"
  },
  "stats": {
    "totalCharsRaw": 0,
    "totalDictationSeconds": 0.0,
    "totalSessions": 0,
    "totalJudgeCalls": 0,
    "totalWordsLearned": 0,
    "totalWordsUndone": 0,
    "totalCorrections": 0
  },
  "profile": {
    "occupation": "",
    "interests": [],
    "bio": ""
  },
  "feishu": {
    "enabled": false,
    "appId": "",
    "contacts": []
  },
  "auth": {
    "serverUrl": "https://account.talvo.app",
    "clientId": "Qm7tXw4pLs8vNc2hRf6yTd1bGz5kJe3a",
    "user": null,
    "expiresAt": null,
    "provider": "velk"
  }
})";

// The six required sections in their shortest form.
const std::string kRequired =
    R"("general":{"language":"en-US","autoStart":true,"minimizeToTray":false},)"
    R"("hotkey":{"toggle":"Alt+K"},"audio":{},"stt":{"modelId":"m","language":"en"},)"
    R"("polish":[true,true,true,true],"ai":{"provider":"p","base_url":"b","model":"m"})";

TEST(AppConfig, DefaultDocumentIsWrittenExactly) {
    EXPECT_EQ(write_app_config_pretty(default_app_config()), kDefaultPretty);
    auto back = parse_app_config(kDefaultPretty);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, default_app_config());
}

TEST(AppConfig, RequiredSectionsOnlyDefaultTheRest) {
    auto c = parse_app_config("{" + kRequired + "}");
    ASSERT_TRUE(c.ok()) << c.error().display();
    const AppConfig d = default_app_config();
    EXPECT_EQ(c->volc_asr, d.volc_asr);
    EXPECT_EQ(c->dictionary, d.dictionary);
    EXPECT_EQ(c->history, d.history);
    EXPECT_EQ(c->translation, d.translation);
    EXPECT_EQ(c->stats, d.stats);
    EXPECT_EQ(c->profile, d.profile);
    EXPECT_EQ(c->feishu, d.feishu);
    EXPECT_EQ(c->auth, d.auth);
    EXPECT_EQ(c->hotkey.toggle_translate, "");  // not the section default
    EXPECT_EQ(c->stt.provider, "volc");
    EXPECT_EQ(c->ai.base_url, "b");
    EXPECT_TRUE(c->ai.use_builtin);
}

std::string doc_error(const std::string& text) {
    auto c = parse_app_config(text);
    return c ? "ok" : c.error().json_error()->display();
}

std::string value_error(const std::string& text) {
    auto v = json::parse_value(text);
    if (!v) return "(not JSON)";
    auto c = app_config_from_value(*v);
    return c ? "ok" : c.error().json_error()->display();
}

TEST(AppConfig, DocumentLevelRefusals) {
    const std::pair<std::string, const char*> rows[] = {
        {"{}", "missing field `general` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct AppConfig at line 1 column 3"},
        {"[1,2,3,4,5]", "invalid type: integer `1`, expected struct GeneralConfig at line 1 column 2"},
        {"{" + kRequired + ",\"translation\":null}",
         "invalid type: null, expected struct TranslationConfig at line 1 column 247"},
        {"{" + kRequired + ",\"general\":{}}", "duplicate field `general` at line 1 column 238"},
        {"{" + kRequired + "} x", "trailing characters at line 1 column 231"},
        {"{" + kRequired + "} \n\t\r", "ok"},
        {"{" + kRequired + ",\"volc_asr\":5}", "ok"},
    };
    for (const auto& [text, message] : rows) EXPECT_EQ(doc_error(text), message) << text;

    // Without `hotkey` and `ai`, the first in declaration order is named.
    std::string no_hotkey_ai = R"({"general":{"language":"x","autoStart":true,"minimizeToTray":true},"audio":{},)"
                               R"("stt":{"modelId":"m","language":"l"},"polish":[true,true,true,true]})";
    EXPECT_EQ(value_error(no_hotkey_ai), "missing field `hotkey`");
    // From a value, members are met in byte order: `ai` before `general`.
    EXPECT_EQ(value_error(R"({"general":5,"ai":5})"), "invalid type: integer `5`, expected struct AiProviderConfig");
    EXPECT_EQ(doc_error(R"({"general":5,"ai":5})"),
              "invalid type: integer `5`, expected struct GeneralConfig at line 1 column 12");
}

TEST(AppConfig, ArrayFormNeedsTheSixRequiredSections) {
    const std::string six = R"([{"language":"a","autoStart":true,"minimizeToTray":true},{"toggle":"t"},{},)"
                            R"({"modelId":"m","language":"l"},[true,true,true,true],["p","b","m"])";
    EXPECT_EQ(doc_error(six + "]"), "ok");
    const std::string five = six.substr(0, six.rfind(",[\"p\""));
    EXPECT_EQ(doc_error(five + "]"), "invalid length 5, expected struct AppConfig with 14 elements at line 1 column 128");
    const json::Value v = app_config_to_value(default_app_config());
    json::Value fifteen = json::Value::array();
    for (const char* key : {"general", "hotkey", "audio", "stt", "polish", "ai", "volcAsr", "dictionary", "history",
                            "translation", "stats", "profile", "feishu", "auth"})
        fifteen.push_back(v[key]);
    EXPECT_TRUE(app_config_from_value(fifteen).ok());
    fifteen.push_back(1);
    EXPECT_EQ(app_config_from_value(fifteen).error().json_error()->message,
              "invalid length 15, expected fewer elements in array");
}

// A section read on its own: the rewritten compact text, or the error.
template <class T>
std::string section(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? json::to_text(*r) : r.error().json_error()->display();
}

template <class T>
std::string section_value(const std::string& text) {
    auto v = json::parse_value(text);
    if (!v) return "(not JSON)";
    auto r = json::from_value<T>(*v);
    return r ? json::to_text(*r) : r.error().json_error()->display();
}

TEST(GeneralConfig, AliasesDefaultsAndCloseAction) {
    const std::pair<std::string, std::string> rows[] = {
        {R"({"language":"zh-CN","autoStart":true,"minimizeToTray":true})",
         R"({"language":"zh-CN","autoStart":true,"minimizeToTray":true,"onboardingCompleted":false,"closeAction":null,"cloudSyncEnabled":false})"},
        {R"({"language":"l","auto_start":true,"minimize_to_tray":false,"onboarding_completed":true,"close_action":"quit","cloud_sync_enabled":true,"x":[1]})",
         R"({"language":"l","autoStart":true,"minimizeToTray":false,"onboardingCompleted":true,"closeAction":"quit","cloudSyncEnabled":true})"},
        {R"({"language":"l","autoStart":true,"minimizeToTray":true,"closeAction":{"minimize":null}})",
         R"({"language":"l","autoStart":true,"minimizeToTray":true,"onboardingCompleted":false,"closeAction":"minimize","cloudSyncEnabled":false})"},
        {R"(["zh-CN",false,true])",
         R"({"language":"zh-CN","autoStart":false,"minimizeToTray":true,"onboardingCompleted":false,"closeAction":null,"cloudSyncEnabled":false})"},
        {R"(["zh-CN",false])", "invalid length 2, expected struct GeneralConfig with 6 elements at line 1 column 15"},
        {R"({"minimizeToTray":true})", "missing field `language` at line 1 column 23"},
        {R"({"autoStart":true,"auto_start":false})", "duplicate field `autoStart` at line 1 column 30"},
        {R"({"auto_start":true,"autoStart":false})", "duplicate field `autoStart` at line 1 column 30"},
        {R"({"language":"l","autoStart":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 34"},
        {R"({"language":null})", "invalid type: null, expected a string at line 1 column 16"},
        {R"({"language":"l","autoStart":true,"minimizeToTray":true,"closeAction":"Quit"})",
         "unknown variant `Quit`, expected `quit` or `minimize` at line 1 column 75"},
        {"5", "invalid type: integer `5`, expected struct GeneralConfig at line 1 column 1"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(section<GeneralConfig>(in), out) << in;
    // Both spellings from a value: the camelCase key sorts first, the alias is the duplicate.
    EXPECT_EQ(section_value<GeneralConfig>(R"({"auto_start":true,"autoStart":false})"), "duplicate field `autoStart`");
}

TEST(SpeechSections, RequiredKeysAliasesAndDefaults) {
    EXPECT_EQ(section<HotkeyConfig>(R"({"toggle":"A"})"), R"({"toggle":"A","toggleTranslate":"","toggleChat":""})");
    EXPECT_EQ(section<HotkeyConfig>(R"({"toggle":"A","toggle_chat":"C"})"), R"({"toggle":"A","toggleTranslate":"","toggleChat":"C"})");
    EXPECT_EQ(section_value<HotkeyConfig>(R"({"toggle":"A","toggleChat":"C","toggle_chat":"D"})"), "duplicate field `toggleChat`");
    EXPECT_EQ(section<HotkeyConfig>(R"({"toggleChat":"C"})"), "missing field `toggle` at line 1 column 18");
    EXPECT_EQ(section<HotkeyConfig>("[]"), "invalid length 0, expected struct HotkeyConfig with 3 elements at line 1 column 2");
    EXPECT_EQ(section<HotkeyConfig>(R"(["A"])"), R"({"toggle":"A","toggleTranslate":"","toggleChat":""})");

    EXPECT_EQ(section<AudioDeviceConfig>("{}"), R"({"deviceId":null})");
    EXPECT_EQ(section<AudioDeviceConfig>(R"({"device_id":"Mic 1"})"), R"({"deviceId":"Mic 1"})");
    EXPECT_EQ(section<AudioDeviceConfig>("[]"), "invalid length 0, expected struct AudioDeviceConfig with 1 element at line 1 column 2");
    EXPECT_EQ(section<AudioDeviceConfig>("[null]"), R"({"deviceId":null})");

    EXPECT_EQ(section<SttSettingsConfig>(R"({"modelId":"whisper-medium","language":"en"})"),
              R"({"modelId":"whisper-medium","language":"en","provider":"volc"})");
    EXPECT_EQ(section<SttSettingsConfig>(R"({"language":"en"})"), "missing field `modelId` at line 1 column 17");
    EXPECT_EQ(section<SttSettingsConfig>(R"({"model_id":"m"})"), "missing field `language` at line 1 column 16");
    EXPECT_EQ(section<SttSettingsConfig>(R"({"modelId":"m","language":"l","provider":null})"),
              "invalid type: null, expected a string at line 1 column 45");

    EXPECT_EQ(section<VolcAsrConfig>("{}"), "missing field `enabled` at line 1 column 2");
    EXPECT_EQ(section<VolcAsrConfig>(R"({"enabled":false,"app_id":"","access_token":""})"),
              R"({"enabled":false,"appId":"","accessToken":"","resourceId":"volc.seedasr.sauc.duration","useBuiltin":true})");
    EXPECT_EQ(section<VolcAsrConfig>(R"([true,"",""])"),
              R"({"enabled":true,"appId":"","accessToken":"","resourceId":"volc.seedasr.sauc.duration","useBuiltin":true})");
    EXPECT_EQ(section<VolcAsrConfig>("[true]"), "invalid length 1, expected struct VolcAsrConfig with 5 elements at line 1 column 6");
}

TEST(LanguageModelSections, RequiredKeysAliasesAndDefaults) {
    EXPECT_EQ(section<PolishSettingsConfig>("{}"), "missing field `enabled` at line 1 column 2");
    EXPECT_EQ(section<PolishSettingsConfig>(R"({"enabled":true})"), "missing field `enablePunctuation` at line 1 column 16");
    EXPECT_EQ(section<PolishSettingsConfig>(
                  R"({"enabled":true,"enable_punctuation":false,"enable_formatting":true,"enable_filler_removal":false})"),
              R"({"enabled":true,"enablePunctuation":false,"enableFormatting":true,"enableFillerRemoval":false,"customPrompt":""})");
    EXPECT_EQ(section<PolishSettingsConfig>("[true,true,true]"),
              "invalid length 3, expected struct PolishSettingsConfig with 5 elements at line 1 column 16");

    EXPECT_EQ(section<AiProviderConfig>(R"({"provider":"p","base_url":"b","model":"m","api_key":"k"})"),
              R"({"provider":"p","baseUrl":"b","model":"m","apiKey":"","polishModel":"","translationModel":"","chatModel":"","useBuiltin":true})");
    EXPECT_EQ(section<AiProviderConfig>(R"({"provider":"p","model":"m"})"), "missing field `baseUrl` at line 1 column 28");
    EXPECT_EQ(section<AiProviderConfig>(R"(["p","b"])"), "invalid length 2, expected struct AiProviderConfig with 8 elements at line 1 column 9");
    EXPECT_EQ(section<AiProviderConfig>(R"({"provider":"p","baseUrl":"b","model":"m","useBuiltin":null})"),
              "invalid type: null, expected a boolean at line 1 column 59");

    EXPECT_EQ(section<TranslationConfig>(R"({"enabled":true,"target_language":"ja"})"),
              "missing field `targetLanguage` at line 1 column 39");
    EXPECT_EQ(section<TranslationConfig>("[false]"), "invalid length 1, expected struct TranslationConfig with 2 elements at line 1 column 7");

    EXPECT_EQ(section<UserProfileConfig>("[]"), R"({"occupation":"","interests":[],"bio":""})");
    EXPECT_EQ(section<UserProfileConfig>(R"({"interests":null})"), "invalid type: null, expected a sequence at line 1 column 17");
    EXPECT_EQ(section<UserProfileConfig>(R"({"interests":[1]})"), "invalid type: integer `1`, expected a string at line 1 column 15");
}

TEST(DictionaryAndStats, WordsCountersAndTheirLimits) {
    const std::pair<std::string, std::string> words[] = {
        {R"({"id":"1","text":"t","source":"manual"})", R"({"id":"1","text":"t","source":"manual","frequency":0})"},
        {R"({"id":"1","text":"t","source":"AUTO","description":null,"frequency":4294967295})",
         R"({"id":"1","text":"t","source":"AUTO","frequency":4294967295})"},
        {R"({"id":"1","text":"t","source":"s","description":""})", R"({"id":"1","text":"t","source":"s","description":"","frequency":0})"},
        {R"({"text":"t","source":"s"})", "missing field `id` at line 1 column 25"},
        {R"({"id":"1"})", "missing field `text` at line 1 column 10"},
        {R"({"id":"1","text":"t","source":"s","frequency":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
        {R"({"id":"1","text":"t","source":"s","frequency":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 48"},
        {R"({"id":"1","text":"t","source":"s","frequency":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 49"},
        {R"(["1","t","s",null])", R"({"id":"1","text":"t","source":"s","frequency":0})"},
        {R"(["1","t","s"])", "invalid length 3, expected struct DictionaryWord with 5 elements at line 1 column 13"},
    };
    for (const auto& [in, out] : words) EXPECT_EQ(section<DictionaryWord>(in), out) << in;

    EXPECT_EQ(section<DictionaryConfig>("{}"), R"({"words":[],"autoLearnEnabled":true})");
    EXPECT_EQ(section<DictionaryConfig>(R"({"auto_learn_enabled":false})"), R"({"words":[],"autoLearnEnabled":true})");
    EXPECT_EQ(section<DictionaryConfig>(R"({"words":null})"), "invalid type: null, expected a sequence at line 1 column 13");

    EXPECT_EQ(section<StatsConfig>("[]"),
              R"({"totalCharsRaw":0,"totalDictationSeconds":0.0,"totalSessions":0,"totalJudgeCalls":0,"totalWordsLearned":0,"totalWordsUndone":0,"totalCorrections":0})");
    EXPECT_EQ(section<StatsConfig>(R"({"totalDictationSeconds":12})").find(R"("totalDictationSeconds":12.0)") != std::string::npos, true);
    EXPECT_EQ(section<StatsConfig>(R"({"totalDictationSeconds":-3.5})").find(R"("totalDictationSeconds":-3.5)") != std::string::npos, true);
    EXPECT_EQ(section<StatsConfig>(R"({"totalCharsRaw":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 19");
    EXPECT_EQ(section<StatsConfig>(R"({"totalCharsRaw":2.5})"), "invalid type: floating point `2.5`, expected u64 at line 1 column 20");
    EXPECT_EQ(section<StatsConfig>(R"({"totalCharsRaw":18446744073709551615})").find("18446744073709551615") != std::string::npos, true);
}

TEST(DictionaryAndStats, FrequencySaturatesAtItsMaximum) {
    DictionaryWord w{"1", "t", "manual", std::nullopt, std::numeric_limits<std::uint32_t>::max() - 1};
    w.bump_frequency();
    w.bump_frequency();
    EXPECT_EQ(w.frequency, std::numeric_limits<std::uint32_t>::max());
    // Still reads back.
    EXPECT_TRUE(json::from_text<DictionaryWord>(json::to_text(w)).ok());
}

TEST(DictionaryAndStats, NonFiniteFloatsAreRefusedOnTheValuePath) {
    AppConfig c = default_app_config();
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        json::Value v = app_config_to_value(c);
        v["stats"]["totalDictationSeconds"] = bad;
        auto r = app_config_from_value(v);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().json_error()->message.find("expected a finite number"), std::string::npos);
    }
}

TEST(FeishuAndAuth, ProfilesUsersAndExpiry) {
    EXPECT_EQ(section<FeishuConfig>(R"({"app_id":"x","contacts":[]})"), "missing field `enabled` at line 1 column 28");
    EXPECT_EQ(section<FeishuConfig>(R"({"enabled":true,"app_id":"x"})"), R"({"enabled":true,"appId":"","contacts":[]})");
    EXPECT_EQ(section<FeishuConfig>(R"({"enabled":true,"contacts":null})"), "invalid type: null, expected a sequence at line 1 column 31");
    EXPECT_EQ(section<FeishuConfig>("[]"), "invalid length 0, expected struct FeishuConfig with 3 elements at line 1 column 2");
    EXPECT_EQ(section<ContactProfile>(R"(["c","d"])"), R"({"chatId":"c","displayName":"d","relationship":"colleague","tone":"formal"})");
    EXPECT_EQ(section<ContactProfile>(R"({"chat_id":"c","displayName":"d"})"), "missing field `chatId` at line 1 column 33");
    EXPECT_EQ(section<ContactProfile>(R"({"chatId":"c","displayName":"d","relationship":""})"),
              R"({"chatId":"c","displayName":"d","relationship":"","tone":"formal"})");

    const std::string def = json::to_text(default_auth_config());
    EXPECT_EQ(section<AuthConfig>("{}"), def);
    EXPECT_EQ(section<AuthConfig>("[]"), def);
    EXPECT_EQ(section<AuthConfig>(R"({"server_url":"x"})"), def);
    EXPECT_EQ(section<AuthConfig>(R"(["s","c"])"), R"({"serverUrl":"s","clientId":"c","user":null,"expiresAt":null,"provider":"velk"})");
    EXPECT_EQ(section<AuthConfig>(R"({"serverUrl":null})"), "invalid type: null, expected a string at line 1 column 17");
    const std::pair<const char*, const char*> expiry[] = {
        {"123", nullptr},
        {"-5", nullptr},
        {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
        {"1e9", "invalid type: floating point `1000000000.0`, expected i64 at line 1 column 16"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
    };
    for (const auto& [num, err] : expiry) {
        const std::string text = std::string(R"({"expiresAt":)") + num + "}";
        const std::string got = section<AuthConfig>(text);
        if (err) EXPECT_EQ(got, err) << num;
        else EXPECT_NE(got.find(std::string("\"expiresAt\":") + num), std::string::npos) << got;
    }
    EXPECT_EQ(section<AuthConfig>(R"({"user":{"sub":"s","username":"u"}})"), "missing field `email` at line 1 column 34");
    EXPECT_EQ(section<AuthConfig>(R"({"user":["s","u"]})"), "invalid length 2, expected struct UserSummary with 5 elements at line 1 column 17");
    EXPECT_EQ(section<UserSummary>(R"(["s","u","e"])"), R"({"sub":"s","username":"u","email":"e","nickname":null,"avatarUrl":null})");
    EXPECT_EQ(section<UserSummary>(R"({"sub":"s","username":"u","email":"e","nickname":null,"nickname":"n"})"),
              "duplicate field `nickname` at line 1 column 64");
    UserSummary u{"s", "u", "e", std::nullopt, "https://a/p.png"};
    EXPECT_EQ(serialize_user_summary(u), R"({"sub":"s","username":"u","email":"e","nickname":null,"avatarUrl":"https://a/p.png"})");
    EXPECT_EQ(json::to_compact(user_summary_to_value(u)), R"({"avatarUrl":"https://a/p.png","email":"e","nickname":null,"sub":"s","username":"u"})");
}

TEST(AppConfig, OldSnakeCaseFilesLoadAndAreWrittenInCamelCase) {
    const std::string old = R"({"general":{"language":"zh-CN","auto_start":true,"minimize_to_tray":true,"close_action":"minimize"},)"
                            R"("hotkey":{"toggle":"Alt+Period","toggle_translate":"Alt+Slash"},"audio":{"device_id":"USB"},)"
                            R"("stt":{"model_id":"whisper-medium","language":"en"},)"
                            R"("polish":{"enabled":true,"enable_punctuation":true,"enable_formatting":false,"enable_filler_removal":true},)"
                            R"("ai":{"provider":"openai","base_url":"https://x","model":"m"},)"
                            R"("volcAsr":{"enabled":true,"app_id":"a","access_token":""}})";
    auto c = parse_app_config(old);
    ASSERT_TRUE(c.ok()) << c.error().display();
    const std::string written = write_app_config_pretty(*c);
    for (const char* snake : {"auto_start", "toggle_translate", "device_id", "model_id", "enable_", "base_url", "app_id", "access_token"})
        EXPECT_EQ(written.find(snake), std::string::npos) << snake;
    EXPECT_NE(written.find("\"closeAction\": \"minimize\""), std::string::npos);
    // Round trips are the identity, through text and through the value form.
    auto again = parse_app_config(written);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *c);
    auto via_value = app_config_from_value(app_config_to_value(*c));
    ASSERT_TRUE(via_value.ok());
    EXPECT_EQ(*via_value, *c);
}

}  // namespace
}  // namespace talvo
