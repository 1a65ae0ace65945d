#include "proxy/credentials.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/credential_store.hpp"
#include "base/logging.hpp"
#include "platform/credentials/memory_credentials.hpp"

namespace talvo {
namespace {

using platform::credentials::MemoryFacility;
using Op = MemoryFacility::Op;

const ServiceOrigins kTestOrigins{"https://relay.test", "wss://relay.test/", "wss://volc.test"};

class CredentialsTest : public ::testing::Test {
protected:
    void store_token(const std::string& token) {
        fake->put_secret(kCredentialService, kCredentialAccount, R"({"oauth_access_token":")" + token + R"("})");
    }

    std::shared_ptr<MemoryFacility> fake = std::make_shared<MemoryFacility>();
    CredentialStore store{fake};
    AppConfig config = default_app_config();
};

std::string shown(const AiCredentials& c) {
    return c.base_url + "|" + c.model + "|" + c.api_key + "|" + (c.via_proxy ? "relay" : "own");
}

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error().display();
}

TEST_F(CredentialsTest, RelaySendsThePurposeNameAsTheModelWhateverTheModelSettings) {
    config.ai.use_builtin = true;
    config.ai.model = "gpt-x";
    config.ai.polish_model = "p-model";
    config.ai.translation_model = "t-model";
    config.ai.chat_model = "c-model";
    store_token("tok-1");
    for (auto [purpose, name] : {std::pair{AiPurpose::Polish, "polish"}, std::pair{AiPurpose::Translation, "translation"},
                                 std::pair{AiPurpose::Chat, "chat"}}) {
        log::ScopedCapture capture;
        auto r = get_ai_credentials(config, purpose, store, kTestOrigins);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(shown(*r), std::string("https://relay.test/v1|") + name + "|tok-1|relay");

        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Info);
        EXPECT_EQ(records[0].target, "talvo_lib::proxy");
        EXPECT_EQ(records[0].message, "AI credentials resolved (use_builtin=true)");
        EXPECT_EQ(records[0].fields,
                  (std::vector<std::pair<std::string, std::string>>{{"via_proxy", "true"}, {"model", name}}));
    }
}

TEST_F(CredentialsTest, TheProductsRelayAddressesComeFromTheBuiltInHost) {
    store_token("tok");
    auto ai = get_ai_credentials(config, AiPurpose::Chat, store);
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->base_url, "https://api.talvo.app/v1");
    auto asr = resolve_asr_endpoint(config, store);
    ASSERT_TRUE(asr);
    EXPECT_EQ(asr->url, "wss://api.talvo.app/v1/asr/volc?resource_id=volc.seedasr.sauc.duration");
}

TEST_F(CredentialsTest, RelayWithoutATokenOrWithAnEmptyOneAsksForSignInAndLogsNothing) {
    config.ai.use_builtin = true;
    config.volc_asr.use_builtin = true;
    for (const bool stored_empty : {false, true}) {
        if (stored_empty) store_token("");
        log::ScopedCapture capture;
        EXPECT_EQ(error_of(get_ai_credentials(config, AiPurpose::Polish, store, kTestOrigins)),
                  "Auth error: 请先登录 kavrund 账号以使用 AI 功能");
        EXPECT_EQ(error_of(ai_credentials_for_polish(config, store, kTestOrigins)),
                  "Auth error: 请先登录 kavrund 账号以使用 AI 功能");
        EXPECT_EQ(error_of(resolve_asr_endpoint(config, store, kTestOrigins)),
                  "Auth error: 请先登录 kavrund 账号以使用语音识别");
        EXPECT_TRUE(capture.records().empty());
    }
}

struct OwnServiceCase {
    const char* name;
    const char* base_url;
    const char* api_key;
    const char* model;
    const char* polish_model;
    const char* expected;  // shown credentials, or the error's display text
};

TEST_F(CredentialsTest, OwnServiceTrimsAddressKeyAndModelAndRequiresAddressAndKey) {
    const OwnServiceCase cases[] = {
        // valid
        {"trailing slash stays", "  http://own.test/ ", " sk-1 ", "m", "", "http://own.test/|m|sk-1|own"},
        {"purpose model wins", "http://own.test", "k", "general", " special\t", "http://own.test|special|k|own"},
        {"general model trimmed", "http://own.test", "k", "  general  ", "", "http://own.test|general|k|own"},
        {"blank purpose model takes general as stored", "http://own.test", "k", " general ", "   ",
         "http://own.test| general |k|own"},
        {"no model at all", "http://own.test", "k", "", "", "http://own.test||k|own"},
        {"unicode white space", "\u3000http://own.test\u00a0", "\u2003k\u3000", "\u205fm\u202f", "",
         "http://own.test|m|k|own"},
        {"zero-width characters at the key's ends", "http://own.test", "\u200b\ufeff k\u200c\u2060\u200d", "m", "",
         "http://own.test|m|k|own"},
        {"format characters at the key's ends", "http://own.test", "\u00ad\u200e k\u202e\U000E0041\u2066", "m", "",
         "http://own.test|m|k|own"},
        // invalid
        {"empty key", "http://own.test", "", "m", "", "Config error: 自定义配置下请填写 API 地址和 API Key"},
        {"blank key", "http://own.test", " \u3000 ", "m", "", "Config error: 自定义配置下请填写 API 地址和 API Key"},
        {"zero-width key", "http://own.test", "\ufeff\u200b", "m", "", "Config error: 自定义配置下请填写 API 地址和 API Key"},
        {"blank address", " \n", "k", "m", "", "Config error: 自定义配置下请填写 API 地址和 API Key"},
        // Held from an older file or typed by hand: the key must not go out as plain http.
        {"address without a scheme", " own.test:8080/v1 ", "k", "m", "",
         "Config error: API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 https://api.openai.com/v1"},
        {"address with the completions path", "https://own.test/v1/chat/completions", "k", "m", "",
         "Config error: API 地址不要以 /chat/completions 结尾（talvo 会自动加上），请填写 https://own.test/v1"},
    };
    config.ai.use_builtin = false;
    store_token("account-token");
    for (const auto& c : cases) {
        config.ai.base_url = c.base_url;
        config.ai.api_key = c.api_key;
        config.ai.model = c.model;
        config.ai.polish_model = c.polish_model;
        auto r = get_ai_credentials(config, AiPurpose::Polish, store, kTestOrigins);
        EXPECT_EQ(r ? shown(*r) : error_of(r), c.expected) << c.name;
    }
}

TEST_F(CredentialsTest, OwnServiceLogsWithoutModelOrKey) {
    config.ai.use_builtin = false;
    config.ai.base_url = "http://own.test";
    config.ai.api_key = "sk-secret";
    config.ai.translation_model = "tm";
    log::ScopedCapture capture;
    auto r = resolve_ai_credentials(config, AiPurpose::Translation, std::nullopt, kTestOrigins);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, "tm");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "AI credentials resolved (use_builtin=false)");
    EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, std::string>>{{"via_proxy", "false"}}));
}

// On a desktop without a keyring the user's own services go on with the keys
// from the settings and never touch the store; the relay, which needs the
// account's token, answers with the store's failure.
TEST_F(CredentialsTest, OnlyTheRelayReadsTheStoreAndAnUnreadableOneIsItsAnswer) {
    config.ai.base_url = "http://own.test";
    config.ai.api_key = "k";
    config.ai.model = "m";
    config.volc_asr.app_id = "app";
    config.volc_asr.access_token = "at";
    config.volc_asr.resource_id = "res";
    const auto ai = [&](AiPurpose purpose) {
        return [this, purpose] {
            auto r = get_ai_credentials(config, purpose, store, kTestOrigins);
            return r ? shown(*r) : error_of(r);
        };
    };
    const auto asr = [&] {
        auto r = resolve_asr_endpoint(config, store, kTestOrigins);
        return r ? r->url + "|" + r->app_id + "|" + r->access_token : error_of(r);
    };
    struct Case {
        const char* name;
        std::function<std::string()> resolve;
        const char* own_answer;  // the relay's is the store's failure
    } cases[] = {
        {"polish", ai(AiPurpose::Polish), "http://own.test|m|k|own"},
        {"translation", ai(AiPurpose::Translation), "http://own.test|m|k|own"},
        {"chat", ai(AiPurpose::Chat), "http://own.test|m|k|own"},
        {"polish for the commands",
         [this] {
             auto r = ai_credentials_for_polish(config, store, kTestOrigins);
             return r ? shown(*r) : error_of(r);
         },
         "http://own.test|m|k|own"},
        {"cloud recognizer", asr, "wss://volc.test/api/v3/sauc/bigmodel_nostream|app|at"},
    };
    const struct {
        const char* name;
        Op op;
        const char* text;
    } failures[] = {
        {"unreadable", Op::Read, "Config error: Failed to read keychain: no keyring"},
        {"unopenable", Op::Open, "Config error: Keyring error: no keyring"},
    };
    for (const auto& failure : failures) {
        for (const auto& c : cases) {
            for (const bool relay : {false, true}) {
                SCOPED_TRACE(std::string(failure.name) + ", " + c.name + (relay ? ", relay" : ", own service"));
                config.ai.use_builtin = relay;
                config.volc_asr.use_builtin = relay;
                fake->clear_failures();
                fake->clear_calls();
                fake->fail(failure.op, "no keyring");
                EXPECT_EQ(c.resolve(), relay ? failure.text : c.own_answer);
                EXPECT_EQ(fake->calls().empty(), !relay);
            }
        }
    }
}

// A key of the own service that is empty because the keyring could not be
// read is told as that: the user did type it.
TEST_F(CredentialsTest, AnOwnKeyMissingForALockedKeyringIsToldAsTheKeyringsProblem) {
    config.ai.use_builtin = false;
    config.volc_asr.use_builtin = false;
    config.ai.base_url = "http://own.test";
    config.volc_asr.app_id = "app";
    const auto ai = [&] { return error_of(get_ai_credentials(config, AiPurpose::Polish, store, kTestOrigins)); };
    const auto asr = [&] { return error_of(resolve_asr_endpoint(config, store, kTestOrigins)); };
    EXPECT_EQ(ai(), "Config error: 自定义配置下请填写 API 地址和 API Key");
    EXPECT_EQ(asr(), "Config error: 自定义配置下请填写 App ID 和 Access Token");
    fake->fail(Op::Read, std::string(platform::credentials::kLockedText));
    ASSERT_FALSE(store.credential_get("ai_api_key").ok());
    EXPECT_EQ(ai(), "Config error: 钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回");
    EXPECT_EQ(asr(), "Config error: 钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回");
    // A key in the settings is used whatever the keyring does.
    config.ai.api_key = "k";
    EXPECT_EQ(ai(), "ok");
}

TEST_F(CredentialsTest, SpeechRelayEncodesTheResourceIdInTheAddressOnly) {
    config.volc_asr.use_builtin = true;
    config.volc_asr.app_id = "own-app";
    config.volc_asr.access_token = "own-token";
    store_token("tok-9");
    struct Case {
        const char* resource_id;
        const char* url;
        const char* kept;
    } cases[] = {
        {"a b/c", "wss://relay.test/v1/asr/volc?resource_id=a%20b%2Fc", "a b/c"},
        {"", "wss://relay.test/v1/asr/volc?resource_id=volc.seedasr.sauc.duration", "volc.seedasr.sauc.duration"},
        {"id~-._中", "wss://relay.test/v1/asr/volc?resource_id=id~-._%E4%B8%AD", "id~-._中"},
        // What surrounds it is cut off, as from the keys.
        {" \u3000id~\u00a0\u200e", "wss://relay.test/v1/asr/volc?resource_id=id~", "id~"},
        {"\u3000", "wss://relay.test/v1/asr/volc?resource_id=volc.seedasr.sauc.duration", "volc.seedasr.sauc.duration"},
    };
    for (const auto& c : cases) {
        config.volc_asr.resource_id = c.resource_id;
        log::ScopedCapture capture;
        auto r = resolve_asr_endpoint(config, store, kTestOrigins);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, (AsrEndpoint{c.url, "", "", c.kept, "tok-9"})) << c.resource_id;
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].message, "ASR endpoint: proxy (use_builtin=true)");
        EXPECT_TRUE(capture.records()[0].fields.empty());
    }
}

TEST_F(CredentialsTest, DirectRecognizerSendsTheResourceIdWithoutWhatSurroundsIt) {
    config.volc_asr.use_builtin = false;
    config.volc_asr.app_id = "app";
    config.volc_asr.access_token = "at";
    const std::pair<const char*, const char*> cases[] = {
        {" res ", "res"},
        {"\u3000res.x\u00a0\n", "res.x"},
        {"\u2066\u200bres\U000E0041", "res"},
        {"\u3000 ", "volc.seedasr.sauc.duration"},
    };
    for (const auto& [stored, sent] : cases) {
        config.volc_asr.resource_id = stored;
        auto r = resolve_asr_endpoint(config, store, kTestOrigins);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->resource_id, sent) << stored;
    }
}

TEST_F(CredentialsTest, DirectRecognizerUsesTrimmedOwnCredentialsAndNeverTheAccountToken) {
    config.volc_asr.use_builtin = false;
    config.volc_asr.resource_id = "res";
    store_token("tok-9");
    struct Case {
        const char* app_id;
        const char* access_token;
        const char* expected;
    } cases[] = {
        {" app ", "\tat\n", "wss://volc.test/api/v3/sauc/bigmodel_nostream|app|at|res|none"},
        {"\u2060app\u200c\u200b", "\ufeff at\u200d", "wss://volc.test/api/v3/sauc/bigmodel_nostream|app|at|res|none"},
        {"\u200eapp\u2066", "\U000E0041at\u00ad", "wss://volc.test/api/v3/sauc/bigmodel_nostream|app|at|res|none"},
        {"   ", "at", "Config error: 自定义配置下请填写 App ID 和 Access Token"},
        {"\u200b", "at", "Config error: 自定义配置下请填写 App ID 和 Access Token"},
        {"app", "", "Config error: 自定义配置下请填写 App ID 和 Access Token"},
    };
    for (const auto& c : cases) {
        config.volc_asr.app_id = c.app_id;
        config.volc_asr.access_token = c.access_token;
        auto r = resolve_asr_endpoint(config, store, kTestOrigins);
        const std::string got = r ? r->url + "|" + r->app_id + "|" + r->access_token + "|" + r->resource_id + "|" +
                                        (r->bearer_token ? *r->bearer_token : "none")
                                  : error_of(r);
        EXPECT_EQ(got, c.expected) << c.app_id;
    }
}

}  // namespace
}  // namespace talvo
