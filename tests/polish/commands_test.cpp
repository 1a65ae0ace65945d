#include "polish/commands.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "config/credential_store.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "fixture.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "polish/prompts.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo {
namespace {

using platform::credentials::MemoryFacility;
using test::FakeChatServer;
using Reply = FakeChatServer::Reply;
using namespace std::chrono_literals;

// The running application as the command sees it: settings behind a lock
// whose holding can be observed, and the credential store.
class Host final : public SettingsHost {
public:
    std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
    std::filesystem::path data_dir() const override { return "/nonexistent/data"; }
    CredentialStore& credentials() override { return store; }
    void with_settings(const std::function<void(AppConfig&)>& f) override {
        std::lock_guard lock(mutex);
        locked = true;
        ++lock_count;
        f(config);
        locked = false;
    }
    bool emit(std::string_view, const std::string&) override { return true; }
    void start_cloud_sync() override {}
    std::optional<std::string> save_file_dialog(const SaveDialog&) override { return std::nullopt; }

    void store_token(const std::string& token) {
        fake->put_secret(kCredentialService, kCredentialAccount, R"({"oauth_access_token":")" + token + R"("})");
    }

    std::shared_ptr<MemoryFacility> fake = std::make_shared<MemoryFacility>();
    CredentialStore store{fake};
    std::mutex mutex;
    std::atomic<bool> locked{false};
    int lock_count = 0;
    AppConfig config = default_app_config();
};

DictionaryWord word(std::string text, std::optional<std::string> description, std::uint32_t frequency) {
    DictionaryWord w;
    w.text = std::move(text);
    w.description = std::move(description);
    w.frequency = frequency;
    return w;
}

std::string json_quoted(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

http::Options quick() {
    http::Options o;
    o.connect_timeout = 300ms;
    o.stall_time = 1s;
    return o;
}

// One application with its own service and the maker's relay on loopback.
struct World {
    void own_service() {
        host.config.ai.use_builtin = false;
        host.config.ai.base_url = " " + own.base_url() + " ";
        host.config.ai.api_key = "sk-own";
        host.config.ai.model = "general";
        host.config.ai.polish_model = "own-polish";
    }
    static std::string system_message(const FakeChatServer& server) {
        auto body = json::parse_value(server.requests().at(0).body);
        return body ? (*body)["messages"][0]["content"].get<std::string>() : "";
    }
    CommandAnswer run(const std::string& text, const PolishConfig& config = {}) {
        return polish_text(host, text, config, origins, quick());
    }

    Host host;
    FakeChatServer own{"sk-own"};
    FakeChatServer relay{"account-token", "/v1/chat/completions"};
    ServiceOrigins origins{relay.base_url(), "ws://127.0.0.1:9", "ws://127.0.0.1:9"};
};

const std::string& default_prompt_fixture() {
    static const std::string text = test::read_fixture("default_polish_prompt.txt");
    return text;
}

TEST(PolishText, OwnServiceGetsExactlyTheDefaultPromptWhateverTheCustomPrompts) {
    World w;
    w.own_service();
    w.host.config.polish.custom_prompt = "settings prompt";
    w.own.push(Reply::json(FakeChatServer::completion_body("整理")));
    const AppConfig before = w.host.config;

    const CommandAnswer answer = w.run("原始", PolishConfig{false, false, false, "argument prompt"});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(answer.text.starts_with(R"({"raw":"原始","polished":"整理","duration_ms":)")) << answer.text;
    EXPECT_TRUE(answer.text.ends_with("}"));

    ASSERT_EQ(w.own.requests().size(), 1u);
    const auto req = w.own.requests()[0];
    EXPECT_EQ(req.target, "/chat/completions");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer sk-own");
    EXPECT_EQ(req.body, R"({"model":"own-polish","messages":[{"role":"system","content":)" +
                            json_quoted(default_prompt_fixture()) +
                            R"(},{"role":"user","content":)" + json_quoted(build_polish_user_message("原始")) +
                            R"(}],)"
                            R"("temperature":0.0,"thinking":{"type":"disabled"}})");
    EXPECT_EQ(test::sha256_hex(World::system_message(w.own)),
              "32e7283ac862dc2b391291ddb84c8b9b663c160d7299a658a732bb6e1093c4a8");
    EXPECT_EQ(w.host.config, before) << "the settings are never changed";
    EXPECT_TRUE(w.relay.requests().empty());
}

TEST(PolishText, RelaySendsThePurposeAsModelWithTheAccountToken) {
    World w;
    w.host.config.ai.use_builtin = true;
    w.host.config.ai.polish_model = "ignored";
    w.host.store_token("account-token");
    w.relay.push(Reply::json(FakeChatServer::completion_body("ok")));
    const CommandAnswer answer = w.run("t");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_EQ(w.relay.requests().size(), 1u);
    const auto req = w.relay.requests()[0];
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer account-token");
    EXPECT_EQ(req.body, R"({"model":"polish","messages":[{"role":"system","content":)" +
                            json_quoted(default_prompt_fixture()) +
                            R"(},{"role":"user","content":)" + json_quoted(build_polish_user_message("t")) +
                            R"(}],)"
                            R"("temperature":0.0,"thinking":{"type":"disabled"}})");
}

TEST(PolishText, DictionaryWordsBecomeTheHotwordSectionInDictionaryOrderUnmarked) {
    World w;
    w.own_service();
    w.host.config.dictionary.words = {word("A", std::nullopt, 1), word("B", "d", 9), word("C", "", 5)};
    w.own.push(Reply::json(FakeChatServer::completion_body("ok")));
    ASSERT_TRUE(w.run("t").ok);
    EXPECT_EQ(World::system_message(w.own),
              test::fill(test::read_fixture("hotword_section_template.txt"), default_prompt_fixture(), "A、B（d）、C"));
}

TEST(PolishText, TheSettingsLockIsReleasedBeforeTheRequest) {
    World w;
    w.own_service();
    w.own.push(Reply::json(FakeChatServer::completion_body("ok")));
    std::atomic<int> locked_during_request{-1};
    w.own.on_request([&](const FakeChatServer::Recorded&) { locked_during_request = w.host.locked ? 1 : 0; });
    ASSERT_TRUE(w.run("t").ok);
    EXPECT_EQ(locked_during_request, 0);
    EXPECT_EQ(w.host.lock_count, 1);
}

TEST(PolishText, FailuresAnswerTheirDisplayTexts) {
    const struct {
        const char* name;
        std::function<void(World&)> arrange;
        std::string expected;
    } cases[] = {
        {"relay without sign-in", [](World& w) { w.host.config.ai.use_builtin = true; },
         "Auth error: 请先登录 kavrund 账号以使用 AI 功能"},
        {"relay with an empty token",
         [](World& w) {
             w.host.config.ai.use_builtin = true;
             w.host.store_token("");
         },
         "Auth error: 请先登录 kavrund 账号以使用 AI 功能"},
        {"own service without a key",
         [](World& w) {
             w.own_service();
             w.host.config.ai.api_key = " ";
         },
         "Config error: 自定义配置下请填写 API 地址和 API Key"},
        {"relay with an unreadable credential store",
         [](World& w) {
             w.host.config.ai.use_builtin = true;
             w.host.fake->fail(MemoryFacility::Op::Read, "locked");
         },
         "Config error: Failed to read keychain: locked"},
        {"service refuses the key",
         [](World& w) {
             w.own_service();
             w.host.config.ai.api_key = "sk-wrong";
         },
         R"(Polish error: API error 401 Unauthorized: {"error":{"message":"invalid api key"}})"},
        {"service fails",
         [](World& w) {
             w.own_service();
             w.own.push(Reply::json("oops", 500));
         },
         "Polish error: API error 500 Internal Server Error: oops"},
    };
    for (const auto& c : cases) {
        World w;
        c.arrange(w);
        const CommandAnswer answer = w.run("t");
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.text, c.expected) << c.name;
        if (c.expected.starts_with("Auth") || c.expected.starts_with("Config")) {
            EXPECT_TRUE(w.own.requests().empty() && w.relay.requests().empty()) << c.name;
        }
    }
}

std::string read_config(const char* json_text) {
    auto value = json::parse_value(json_text);
    if (!value) return "bad test input";
    auto config = json::from_value<PolishConfig>(*value);
    if (!config) return "error: " + config.error().detail();
    return fmt::format("{} {} {} [{}]", config->enable_punctuation, config->enable_formatting,
                       config->enable_filler_removal, config->custom_prompt);
}

TEST(PolishConfigArgument, IsReadFromAnObjectOrAnArrayOfThreeOrFour) {
    const std::pair<const char*, const char*> cases[] = {
        // valid
        {R"({"enable_punctuation":true,"enable_formatting":false,"enable_filler_removal":true})", "true false true []"},
        {R"({"enable_punctuation":true,"enable_formatting":true,"enable_filler_removal":true,"custom_prompt":"p","x":1})",
         "true true true [p]"},
        {"[true,false,false]", "true false false []"},
        {R"([false,false,false,"p"])", "false false false [p]"},
        // invalid
        {R"({"enable_punctuation":true,"enable_filler_removal":true})", "error: missing field `enable_formatting`"},
        {R"({"enable_punctuation":1,"enable_formatting":true,"enable_filler_removal":true})",
         "error: invalid type: integer `1`, expected a boolean"},
        {R"({"enable_punctuation":true,"enable_formatting":true,"enable_filler_removal":true,"custom_prompt":null})",
         "error: invalid type: null, expected a string"},
        {"[true,true]", "error: invalid length 2, expected struct PolishConfig with 4 elements"},
        {R"([true,true,true,"p",5])", "error: invalid length 5, expected fewer elements in array"},
        {R"("x")", "error: invalid type: string \"x\", expected struct PolishConfig"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_config(text), expected) << text;
}

TEST(DefaultPolishPromptCommand, AnswersThePromptAsAJsonString) {
    const CommandAnswer answer = get_default_polish_prompt();
    ASSERT_TRUE(answer.ok);
    auto value = json::parse_value(answer.text);
    ASSERT_TRUE(value && value->is_string());
    EXPECT_EQ(value->get<std::string>(), default_prompt_fixture());
    EXPECT_EQ(answer.text, json_quoted(default_prompt_fixture()));
}

}  // namespace
}  // namespace talvo
