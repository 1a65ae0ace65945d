// The real talvo executable on a desktop without a Secret Service: its
// session bus address names a socket that does not exist, so every keyring
// call fails. The user's own services still work with the keys kept in
// config.json; the maker's relay, which needs the account's token from the
// keyring, is answered with the keyring's failure. The cloud recognizer's
// fixed host is led to a stand-in by a private network of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "fake_volc_server.hpp"
#include "support/bridged_talvo.hpp"
#include "support/fake_chat_server.hpp"
#include "support/private_network.hpp"
#include "support/private_pulse.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stt::testing::FakeVolcServer;
using stt::testing::Step;
using test::FakeChatServer;
using test::read_text;

constexpr const char* kKey = "sk-own-exe";
constexpr const char* kKeyringFailure = "Config error: Failed to read keychain: ";
// The hosts talvo names itself: in the private network they are loopback.
const std::vector<std::string> kFixedHosts = {"openspeech.bytedance.com", "api.talvo.app", "account.talvo.app",
                                              "models.talvo.app"};

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The settings of a user with nothing to clean up and the local recognizer.
AppConfig quiet_settings() {
    AppConfig c = default_app_config();
    c.stt.provider = "local";
    c.polish.enabled = false;
    c.dictionary.auto_learn_enabled = false;
    return c;
}

// Half a second of a tone, more than the cloud recognizer's shortest.
std::vector<std::int16_t> tone(std::size_t samples = 16000) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = (i % 40) < 20 ? 8000 : -8000;
    return out;
}

// talvo with no session bus, and one window's page on it.
class Keyringless {
public:
    explicit Keyringless(std::vector<std::string> env = {}) : env_(std::move(env)) {}
    ~Keyringless() {
        if (talvo_) talvo_->stop();
    }

    void write_settings(const AppConfig& c) { write(home_.config(), write_app_config_pretty(c)); }

    // Starts talvo (again) and opens `window`'s page once it is ready.
    void start(const std::string& window = "main") {
        talvo_.reset();
        page_.emplace();
        talvo_.emplace(TALVO_EXECUTABLE, home_.path(), false, env_);
        ASSERT_TRUE(talvo_->started()) << log();
        ASSERT_EQ(page_->open(talvo_->port(), talvo_->ipc(window), talvo_->origin()), 101);
        ASSERT_TRUE(test::wait_until_ready(*page_, id_));
    }
    int stop() {
        const int status = talvo_->stop();
        talvo_.reset();
        return status;
    }

    json::Value call(const std::string& command, const std::string& args = "{}",
                     std::chrono::milliseconds limit = 30s) {
        return test::bridge_call(*page_, ++id_, command, args, events_, limit);
    }

    // Reads until the event arrives; its payload, or null after `limit`.
    json::Value wait_for(const std::string& event, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& e : events_) {
                if (e.value("event", std::string()) == event) return e["payload"];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return json::Value();
            auto text = page_->read(left);
            if (!text) return json::Value();
            auto v = json::parse_value(*text);
            if (v && v->is_object() && v->contains("event")) events_.push_back(std::move(*v));
        }
    }

    // A field of the last chat turn's "ready": its reply, or why it was
    // never asked.
    std::string chat_ready(const std::string& field = "polishedText") const {
        std::string value = "<no ready>";
        for (const auto& e : events_) {
            if (e.value("event", std::string()) != "session:state_changed") continue;
            const auto& p = e["payload"];
            if (p.value("state", std::string()) == "ready" && p.value("isChat", false)) {
                value = p.value(field, std::string());
            }
        }
        return value;
    }

    std::string log() const { return read_text(home_.path() / "stderr"); }
    const test::TempHome& home() const { return home_; }

private:
    test::TempHome home_{"talvo-keyringless"};
    std::vector<std::string> env_;
    std::optional<test::BridgedTalvo> talvo_;
    std::optional<test::BridgeClient> page_;
    std::vector<json::Value> events_;
    int id_ = 0;
};

const char* const kPolishArgs =
    R"({"text":"raw text","config":{"enable_punctuation":true,"enable_formatting":true,"enable_filler_removal":true}})";

// The key typed in the settings is refused by the keyring and kept in
// config.json; after a restart the settings page's test and a chat turn
// reach the user's own service with it.
TEST(KeyringlessExecutable, PolishTextAndAChatTurnReachTheOwnServiceWithTheKeyKeptInConfigJson) {
    FakeChatServer chat(kKey);
    Keyringless talvo;
    AppConfig c = quiet_settings();
    c.ai.use_builtin = false;
    c.ai.base_url = chat.base_url();
    c.ai.model = "model-exe";
    talvo.write_settings(c);
    ASSERT_NO_FATAL_FAILURE(talvo.start("settings"));

    const auto typed = talvo.call("update_config", R"({"partial":{"ai":{"apiKey":")" + std::string(kKey) + R"("}}})");
    EXPECT_FALSE(typed.value("ok", true)) << typed.dump();
    EXPECT_TRUE(typed.value("error", std::string()).ends_with("，密钥暂存在 config.json 中，钥匙串可用后会自动移入")) << typed.dump();
    ASSERT_NE(read_text(talvo.home().config()).find(kKey), std::string::npos);
    EXPECT_EQ(talvo.stop(), 0);

    ASSERT_NO_FATAL_FAILURE(talvo.start("chat"));
    chat.push(FakeChatServer::Reply::json(FakeChatServer::completion_body("Polished text")));
    const auto polished = talvo.call("polish_text", kPolishArgs);
    ASSERT_TRUE(polished.value("ok", false)) << polished.dump() << talvo.log();
    EXPECT_EQ(polished["value"].value("polished", std::string()), "Polished text");

    chat.push(FakeChatServer::Reply::events({{0ms, FakeChatServer::event(FakeChatServer::text_chunk("你好呀"))},
                                             {0ms, "data: [DONE]\n\n"}}));
    const auto sent = talvo.call("send_chat_message", R"({"text":"你好"})");
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    ASSERT_TRUE(talvo.call("get_config").value("ok", false));  // the turn's events are in
    EXPECT_EQ(talvo.chat_ready(), "你好呀") << talvo.log();

    const auto requests = chat.requests();
    ASSERT_EQ(requests.size(), 2u) << talvo.log();
    for (const auto& r : requests) EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(talvo.stop(), 0);
}

// A dictation with the cloud recognizer and the user's own App ID and Access
// Token (kept in config.json) connects to the direct endpoint.
TEST(KeyringlessExecutable, ADictationWithOwnKeysReachesTheDirectEndpoint) {
    std::string why_not;
    if (!test::enter_private_network(kFixedHosts, why_not)) GTEST_SKIP() << why_not;
    auto pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << why_not;

    const auto certificate = stt::testing::make_test_certificate({"openspeech.bytedance.com"}, {});
    FakeVolcServer volc({.tls = certificate,
                         .script = {Step::read_start(), Step::send(stt::testing::result_frame(1, "{}")),
                                    Step::read_until_last(), Step::send(stt::testing::text_frame(-2, "你好世界"))},
                         .port = 443});
    test::TempHome certificates{"talvo-keyringless-ca"};
    const fs::path ca = certificates.path() / "ca.pem";
    write(ca, certificate.cert_pem);

    Keyringless talvo({"PULSE_SERVER=" + pulse->server(), "SSL_CERT_FILE=" + ca.string()});
    AppConfig c = quiet_settings();
    c.stt.provider = "volc";
    c.volc_asr.enabled = true;
    c.volc_asr.use_builtin = false;
    c.volc_asr.app_id = "app-exe";
    c.volc_asr.access_token = "token-exe";
    talvo.write_settings(c);
    ASSERT_NO_FATAL_FAILURE(talvo.start());
    ASSERT_NE(read_text(talvo.home().config()).find("token-exe"), std::string::npos) << "kept for want of a keyring";

    const auto started = talvo.call("start_session", R"({"config":{"mode":"toggle","enablePolish":false}})");
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_TRUE(pulse->feed(tone()));
    // The stop is meaningful once the recognizer has the speech.
    std::size_t heard = 0;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         heard < 8000 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        heard = 0;
        for (const auto& f : volc.snapshot().frames) heard += f.samples;
    }
    ASSERT_GE(heard, 8000u) << talvo.log();
    const auto stopped = talvo.call("stop_session");
    ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump() << talvo.log();
    EXPECT_EQ(stopped["value"], "你好世界");

    const auto rec = volc.finish();
    EXPECT_EQ(rec.sni, "openspeech.bytedance.com");
    EXPECT_EQ(rec.target, "/api/v3/sauc/bigmodel_nostream");
    EXPECT_EQ(rec.header("X-Api-App-Key"), "app-exe");
    EXPECT_EQ(rec.header("X-Api-Access-Key"), "token-exe");
    EXPECT_EQ(rec.header("Authorization"), std::nullopt);
    EXPECT_EQ(talvo.stop(), 0);
}

// With the maker's relay chosen, the settings page's test, a chat turn and a
// dictation each end in the keyring's failure, and nothing is sent.
TEST(KeyringlessExecutable, WithTheRelayChosenTheAnswerNamesTheKeyringsFailure) {
    std::string why_not;
    if (!test::enter_private_network(kFixedHosts, why_not)) GTEST_SKIP() << why_not;
    auto pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << why_not;

    Keyringless talvo({"PULSE_SERVER=" + pulse->server()});
    AppConfig c = quiet_settings();
    c.ai.use_builtin = true;
    c.ai.base_url = "http://127.0.0.1:1";  // the own service's, not in use
    c.ai.api_key = kKey;
    c.stt.provider = "volc";
    c.volc_asr.enabled = true;
    c.volc_asr.use_builtin = true;
    talvo.write_settings(c);
    ASSERT_NO_FATAL_FAILURE(talvo.start());

    const auto polished = talvo.call("polish_text", kPolishArgs);
    EXPECT_FALSE(polished.value("ok", true)) << polished.dump();
    EXPECT_TRUE(polished.value("error", std::string()).starts_with(kKeyringFailure)) << polished.dump();

    const auto sent = talvo.call("send_chat_message", R"({"text":"你好"})");
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    ASSERT_TRUE(talvo.call("get_config").value("ok", false));  // the turn's events are in
    EXPECT_TRUE(talvo.chat_ready("chatError").starts_with(kKeyringFailure)) << talvo.chat_ready("chatError");

    const auto started = talvo.call("start_session", R"({"config":{"mode":"toggle","enablePolish":false}})");
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    const json::Value error = talvo.wait_for("session:error");
    ASSERT_TRUE(error.is_object()) << talvo.log();
    EXPECT_TRUE(error.value("message", std::string()).starts_with(kKeyringFailure)) << error.dump();
    EXPECT_EQ(talvo.log().find("Volc ASR streaming: connecting"), std::string::npos) << talvo.log();
    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo
