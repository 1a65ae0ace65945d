// Every road to a language model or the cloud recognizer on a desktop whose
// keyring cannot be read: the user's own services are reached with the keys
// the settings hold, while the maker's relay, which needs the account's token
// from the keyring, is answered with the keyring's failure and reached by
// nothing.

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <functional>

#include "config/json_writer.hpp"
#include "feishu/ai_reply.hpp"
#include "fake_volc_server.hpp"
#include "platform/focus/focus.hpp"
#include "injection/monitor/monitor.hpp"
#include "lib/session_host.hpp"
#include "session/language_model.hpp"
#include "session_harness.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo::session::testing {
namespace {

using platform::credentials::MemoryFacility;
using stt::testing::FakeVolcServer;
using stt::testing::Step;
using test::FakeChatServer;
using Reply = FakeChatServer::Reply;

constexpr const char* kKey = "sk-own";
constexpr const char* kKeyringFailure = "Config error: Failed to read keychain: no keyring";

std::string quoted(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

Reply completion(const std::string& content) { return Reply::json(FakeChatServer::completion_body(content)); }

Reply streamed(const std::string& text) {
    return Reply::events({{0ms, FakeChatServer::event(FakeChatServer::text_chunk(text))}, {0ms, "data: [DONE]\n\n"}});
}

// The field the correction monitor reads: the insertion, the user's fix,
// then the focus on a button, which ends the watch.
class CorrectingUser final : public platform::focus::FocusProbe {
public:
    Result<platform::focus::FocusedElement> focused_element() override {
        platform::focus::FocusedElement e;
        e.top_level_window = 0x2a;
        const int n = reads_++;
        if (n >= 2) {
            e.control_type = platform::focus::ControlType::Button;
            return e;
        }
        e.control_type = platform::focus::ControlType::Edit;
        e.text_edit_pattern = true;
        e.value = n == 0 ? "open git hub now" : "open GitHub now";
        return e;
    }

private:
    std::atomic<int> reads_{0};
};

// One road, run once with the keyring failing.
struct World {
    explicit World(const std::string& volc_origin) : s(options(volc_origin)) {}

    static Options options(const std::string& volc_origin) {
        Options o;
        o.scale = 0.1;  // the cloud recognizer's 5 s for a frame: 500 ms
        o.finisher = language_model_finisher();
        o.cloud_origin = volc_origin;
        return o;
    }

    // What the dictation's stop answers, once it has recorded.
    std::string dictate(bool translation = false, bool chat = false) {
        auto started = s.start(translation, chat);
        if (!started.ok) return "start: " + started.text;
        if (!s.started()) return "<not started>";
        auto stopped = s.call("stop_session");
        return stopped.ok ? stopped.text : "stop: " + stopped.text;
    }

    // The text of the last "ready" of a chat.
    std::string chat_reply() const {
        std::string reply = "<no ready>";
        for (const auto& payload : s.events("session:state_changed")) {
            auto v = json::parse_value(payload);
            if (v && v->value("state", std::string()) == "ready") reply = v->value("polishedText", std::string());
        }
        return reply;
    }

    SessionHarness s;
};

struct Outcome {
    std::string answer;  // what the road gives the user
    bool reached = false;  // whether its service heard from talvo
};

struct Road {
    const char* name;
    // Run once in a world whose settings are managed already.
    std::function<Outcome(World&, FakeChatServer&, FakeVolcServer&)> run;
    std::function<void(AppConfig&)> settings;
    std::string own;  // the answer with the user's own service
    // With the relay, the answer or a log line names the keyring's failure;
    // where it is a log line, this is the line.
    std::optional<std::string> relay_log;
};

std::vector<Road> roads() {
    return {
        {"polish_text",
         [](World& w, FakeChatServer& chat, FakeVolcServer&) {
             chat.push(completion("Polished"));
             auto a = w.s.call("polish_text", R"({"text":"raw","config":{"enable_punctuation":true,)"
                                              R"("enable_formatting":true,"enable_filler_removal":true}})");
             std::string answer = a.text;
             if (a.ok) answer = json::parse_value(a.text).value().value("polished", std::string("<none>"));
             return Outcome{answer, !chat.requests().empty()};
         },
         [](AppConfig&) {}, "Polished", std::nullopt},
        {"clean-up of a dictation",
         [](World& w, FakeChatServer& chat, FakeVolcServer&) {
             chat.push(completion("Polished"));
             return Outcome{w.dictate(), !chat.requests().empty()};
         },
         [](AppConfig& c) { c.polish.enabled = true; }, quoted("Polished"),
         std::string("polish: skipping (") + kKeyringFailure + ")"},
        {"translation of a dictation",
         [](World& w, FakeChatServer& chat, FakeVolcServer&) {
             chat.push(completion("Translated"));
             return Outcome{w.dictate(/*translation=*/true), !chat.requests().empty()};
         },
         [](AppConfig&) {}, quoted("Translated"), std::string("translation: skipping (") + kKeyringFailure + ")"},
        {"chat turn",
         [](World& w, FakeChatServer& chat, FakeVolcServer&) {
             chat.push(streamed("你好呀"));
             auto a = w.s.call("send_chat_message", R"({"text":"你好"})");
             if (!a.ok) return Outcome{a.text, !chat.requests().empty()};
             return Outcome{w.chat_reply(), !chat.requests().empty()};
         },
         [](AppConfig&) {}, "你好呀", std::string("chat: skipping (") + kKeyringFailure + ")"},
        {"Feishu reply draft",
         [](World& w, FakeChatServer& chat, FakeVolcServer&) {
             chat.push(completion(R"({"needs_reply":true,"draft":"三点见"})"));
             feishu::LarkMessage m;
             m.message_id = "m1";
             m.chat_id = "oc_1";
             m.sender_id = "ou_b";
             m.sender_name = "Bob";
             m.content = "几点？";
             m.timestamp = 1'700'000'000'000;
             feishu::ReplyOptions options;
             options.now = [] { return std::int64_t{1'700'000'000'000}; };
             const AppConfig settings = clone_app_config(*w.s.state->config->blocking_lock());
             auto d = feishu::draft_reply({m}, "ou_me", settings, *w.s.h.credentials, options);
             return Outcome{d ? d->draft : d.error().display(), !chat.requests().empty()};
         },
         [](AppConfig&) {}, "三点见", std::nullopt},
        {"correction monitor",
         [](World& w, FakeChatServer& chat, FakeVolcServer&) {
             chat.push(completion(R"({"words":[{"word":"GitHub","desc":"代码托管"}]})"));
             injection::MonitorStart start{lib::session_manager(*w.s.h.app, w.s.state),
                                           std::make_shared<CorrectingUser>(), "open git hub now",
                                           w.s.state->session_generation->load()};
             auto error = w.s.h.rt.block_on(injection::injection_monitor(std::move(start)));
             std::string words;
             for (const auto& word : w.s.state->config->blocking_lock()->dictionary.words) words += word.text + ";";
             return Outcome{error ? *error : words, !chat.requests().empty()};
         },
         [](AppConfig& c) { c.dictionary.auto_learn_enabled = true; }, "GitHub;",
         std::string("monitor: skip learning (") + kKeyringFailure + "）"},
        {"cloud recognizer",
         [](World& w, FakeChatServer&, FakeVolcServer& volc) {
             auto started = w.s.start();
             if (!started.ok) return Outcome{"start: " + started.text, volc.snapshot().got_request};
             // The start fails, or the recording goes on until the stop.
             eventually([&] {
                 return !w.s.events("session:error").empty() ||
                        (!w.s.state->pipeline_ready->borrow().start_in_flight() &&
                         w.s.audio->blocks_delivered() >= kBlocksPerRecording);
             });
             if (auto errors = w.s.events("session:error"); !errors.empty()) {
                 auto v = json::parse_value(errors.front());
                 return Outcome{v ? v->value("message", std::string()) : errors.front(), volc.snapshot().got_request};
             }
             auto stopped = w.s.call("stop_session");
             return Outcome{stopped.text, volc.finish().got_request};
         },
         [](AppConfig& c) {
             c.stt.provider = "volc";
             c.volc_asr.enabled = true;
         },
         quoted("你好世界"), std::nullopt},
    };
}

TEST(KeyringRoads, OwnServicesWorkWithoutAKeyringAndTheRelayIsAnsweredWithItsFailure) {
    for (const auto& road : roads()) {
        for (const bool relay : {false, true}) {
            SCOPED_TRACE(std::string(road.name) + (relay ? ", through the relay" : ", own service"));
            FakeChatServer chat(kKey);
            FakeVolcServer volc({.script = {Step::read_start(), Step::send(stt::testing::result_frame(1, "{}")),
                                            Step::read_until_last(),
                                            Step::send(stt::testing::text_frame(-2, "你好世界"))}});
            World w("ws://127.0.0.1:" + std::to_string(volc.port()));
            AppConfig c = SessionHarness::own_service_settings(chat.base_url(), kKey, "model-x");
            c.polish.enabled = false;
            c.dictionary.auto_learn_enabled = false;
            c.volc_asr.use_builtin = relay;
            c.volc_asr.app_id = "app-1";
            c.volc_asr.access_token = "token-1";
            c.ai.use_builtin = relay;
            road.settings(c);
            w.s.manage(std::move(c));
            w.s.h.facility->fail(MemoryFacility::Op::Read, "no keyring");

            log::ScopedCapture capture;
            const Outcome got = road.run(w, chat, volc);
            std::vector<std::string> told;  // the log's lines that name the keyring
            for (const auto& r : capture.records()) {
                if (r.message.find("keychain") != std::string::npos) told.push_back(r.message);
            }
            if (!relay) {
                EXPECT_EQ(got.answer, road.own);
                EXPECT_TRUE(got.reached);
                EXPECT_TRUE(told.empty()) << told.front();
            } else {
                if (road.relay_log) {
                    EXPECT_NE(std::find(told.begin(), told.end(), *road.relay_log), told.end())
                        << ::testing::PrintToString(told);
                } else {
                    EXPECT_EQ(got.answer, kKeyringFailure);
                }
                EXPECT_FALSE(got.reached);
            }
        }
    }
}

// The account host does not answer, and the token's renewal hangs: a cloud
// dictation through the relay waits for its credentials only a short while,
// then is refused with the reason; nothing reaches the recognizer late.
TEST(KeyringRoads, ACloudStartWaitsOnAHangingRenewalOnlyAShortWhileAndSaysWhy) {
    FakeVolcServer volc({.script = {Step::read_start()}});
    World w("ws://127.0.0.1:" + std::to_string(volc.port()));
    AppConfig c = SessionHarness::local_settings();
    c.stt.provider = "volc";
    c.volc_asr.enabled = true;
    c.volc_asr.use_builtin = true;
    w.s.manage(std::move(c));
    ASSERT_TRUE(w.s.h.credentials->credential_set("oauth_access_token", "tok-relay"));
    std::promise<void> answered;
    std::shared_future<void> renewal_ends = answered.get_future().share();
    w.s.h.credentials->set_token_renewal([renewal_ends](const std::optional<std::string>&) { renewal_ends.wait(); });

    const auto started = std::chrono::steady_clock::now();
    (void)w.s.start();
    ASSERT_TRUE(eventually([&] { return !w.s.events("session:error").empty(); }));
    const auto took = std::chrono::steady_clock::now() - started;
    auto error = json::parse_value(w.s.events("session:error").front());
    ASSERT_TRUE(error);
    EXPECT_NE(error->value("message", std::string()).find("登录凭据正在续期，暂时无法使用云端语音识别，请稍后再试"),
              std::string::npos)
        << error->dump();
    // 2 s at this runtime's scale, with room for a loaded machine; the
    // renewal itself never ends until the test lets it.
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(volc.snapshot().got_request);
    answered.set_value();
    w.s.h.credentials->set_token_renewal({});
}

}  // namespace
}  // namespace talvo::session::testing
