#pragma once
// The session commands through the dispatcher on a scaled runtime: the
// FakeShell, scripted microphones, a scripted foreground window, the fake
// speech library, the fake cloud recognizer's address and a finisher whose
// steps can be scripted and held. Calls can be sent without waiting, so a
// test can interleave them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "fake_sherpa/fake_library.hpp"
#include "platform/audio/fake_audio.hpp"
#include "platform/window/fake_window_system.hpp"
#include "runtime/sync.hpp"
#include "session/finisher.hpp"

namespace talvo::session::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits in real time, for what the code under test does on its own threads.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Holds a finishing step until opened.
class Gate {
public:
    Gate() : tx_(std::make_shared<runtime::WatchSender<bool>>(runtime::watch(false).first)) {}
    void open() { tx_->send(true); }
    int arrived() const { return arrived_.load(); }
    runtime::Task<void> pass() {
        ++arrived_;
        auto rx = tx_->subscribe();
        bool alive = true;
        while (alive && !rx.borrow_and_update()) alive = co_await rx.changed();
    }

private:
    std::shared_ptr<runtime::WatchSender<bool>> tx_;
    std::atomic<int> arrived_{0};
};

// Stands in for the language model: each step answers its script at once,
// after its gate when one is set.
class ScriptedFinisher final : public TextFinisher {
public:
    std::function<std::string(const std::string&)> polish_text = [](const std::string& t) { return t; };
    std::function<std::string(const std::string&, bool)> translate_text = [](const std::string& t, bool) {
        return t;
    };
    std::string chat_reply = "答复";
    std::shared_ptr<Gate> polish_gate;
    // The clean-up's failure as told, when it fails (its input goes out).
    std::optional<std::string> polish_failure;
    std::atomic<int> polished{0};

    runtime::Task<StepResult> polish(SessionManager, std::string transcript) override {
        ++polished;
        if (auto gate = polish_gate) co_await gate->pass();
        co_return StepResult{polish_text(transcript), polish_failure};
    }
    runtime::Task<StepResult> translate(SessionManager, std::string text, bool mode) override {
        co_return StepResult{translate_text(text, mode), std::nullopt};
    }
    runtime::Task<ChatReply> chat_turn(SessionManager, std::string transcript) override {
        ChatReply out;
        out.reply = chat_reply;
        out.history = {{"user", transcript}, {"assistant", chat_reply}};
        co_return out;
    }
};

// One second of a tone at 16 kHz: every frame counts as speech for the stub
// detector, so the whole recording is one segment.
inline std::vector<float> tone(std::size_t samples = 16000) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.3f * static_cast<float>((i % 40) < 20 ? 1 : -1);
    return out;
}

inline constexpr std::size_t kBlocksPerRecording = 10;

inline platform::audio::FakeDevice mic(std::string name, std::chrono::milliseconds open_delay = 0ms) {
    platform::audio::FakeDevice d;
    d.name = std::move(name);
    d.samples = tone();
    d.block_frames = 1600;  // kBlocksPerRecording blocks of 100 ms
    d.open_delay = open_delay;
    return d;
}

constexpr const char* kSenseVoiceFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";

struct Options {
    double scale = 0.02;  // 15 s become 300 ms
    std::vector<platform::audio::FakeDevice> devices = {mic("Built-in Mic")};
    std::optional<std::size_t> default_device = 0;
    std::optional<std::string> cloud_origin;  // "ws://127.0.0.1:<port>": the cloud recognizer's
    bool install_local_model = true;
    // Input simulation, focus probe and correction monitor for inject_text.
    injection::InjectionServices injection;
    // The text's finishing; none: the ScriptedFinisher.
    std::shared_ptr<TextFinisher> finisher;
    // The program that opens a model first (see stt/model_check.hpp); empty:
    // models open straight in the test process.
    std::filesystem::path model_check_program;
};

// A local-recognizer session on a dictation of "dictated text" by default.
class SessionHarness {
public:
    explicit SessionHarness(Options options = {})
        : scale(options.scale),
          audio(std::make_shared<platform::audio::FakeAudioHost>(options.devices, options.default_device)),
          windows(std::make_shared<platform::window::FakeWindowSystem>()),
          finisher(std::make_shared<ScriptedFinisher>()),
          speech(TALVO_FAKE_SHERPA),
          h(subsystems(options), lib::all_commands(), options.scale) {
        windows->add_window(0x2a, {"报告.docx - Editor", 77});
        windows->add_process(77, "/usr/bin/editor");
        windows->set_foreground(0x2a);
        speech.set_default_text("dictated text");
        if (options.install_local_model) install_local_model();
    }

    // The settings: the local recognizer on SenseVoice, no dictionary.
    static AppConfig local_settings() {
        AppConfig c = default_app_config();
        c.stt.provider = "local";
        c.stt.model_id = "";
        c.stt.language = "zh-CN";
        return c;
    }

    // The cloud recognizer, reached directly with the user's own keys.
    static AppConfig own_cloud_settings() {
        AppConfig settings = default_app_config();
        settings.stt.provider = "volc";
        settings.volc_asr.enabled = true;
        settings.volc_asr.use_builtin = false;
        settings.volc_asr.app_id = "app-1";
        settings.volc_asr.access_token = "token-1";
        return settings;
    }

    // The local settings with the user's own chat-completions service.
    static AppConfig own_service_settings(std::string base_url, std::string key, std::string model) {
        AppConfig c = local_settings();
        c.ai.use_builtin = false;
        c.ai.base_url = std::move(base_url);
        c.ai.api_key = std::move(key);
        c.ai.model = std::move(model);
        return c;
    }

    std::shared_ptr<AppState> manage(AppConfig config = local_settings()) {
        state = h.manage_state(std::move(config));
        return state;
    }

    // The same with the state's other parts (tools, memory, clipboard history).
    std::shared_ptr<AppState> manage(AppConfig config, const StateParts& parts) {
        state = std::make_shared<AppState>(build_app_state(std::move(config), app_dir(), parts));
        h.app->manage(state);
        return state;
    }

    fs::path app_dir() const { return h.dir.path() / "app"; }
    fs::path data_dir() const { return app_dir() / "data"; }

    void install_local_model() {
        const fs::path dir = app_dir() / "models" / kSenseVoiceFolder;
        fs::create_directories(dir);
        std::ofstream(dir / "model.onnx", std::ios::binary) << "model";
        std::ofstream(dir / "tokens.txt") << "a 0\n";
    }

    // A call on its way; answered() waits for it.
    struct Pending {
        struct Box {
            std::mutex m;
            std::condition_variable cv;
            std::optional<lib::testing::Answer> answer;
        };
        std::shared_ptr<Box> box = std::make_shared<Box>();

        std::optional<lib::testing::Answer> answered(std::chrono::milliseconds limit = 20s) const {
            std::unique_lock lock(box->m);
            box->cv.wait_for(lock, limit, [&] { return box->answer.has_value(); });
            return box->answer;
        }
        bool done() const {
            std::lock_guard lock(box->m);
            return box->answer.has_value();
        }
    };

    Pending send(const std::string& name, const std::string& payload = "{}") {
        Pending p;
        auto box = p.box;
        platform::shell::CommandCall call{name, payload, "main", [box](bool ok, std::string body) {
                                              std::lock_guard lock(box->m);
                                              if (!box->answer) box->answer = lib::testing::Answer{ok, std::move(body), 1, {}};
                                              box->cv.notify_all();
                                          }};
        h.dispatcher->invoke(std::move(call));
        return p;
    }

    lib::testing::Answer call(const std::string& name, const std::string& payload = "{}") {
        auto a = send(name, payload).answered();
        return a ? *a : lib::testing::Answer{false, "<no answer>", 0, {}};
    }

    static std::string start_payload(bool translation = false, bool chat = false) {
        return std::string(R"({"config":{"mode":"toggle","enablePolish":true,"enableTranslation":)") +
               (translation ? "true" : "false") + R"(,"enableChat":)" + (chat ? "true" : "false") + "}}";
    }

    lib::testing::Answer start(bool translation = false, bool chat = false) {
        blocks_at_start = audio->blocks_delivered();
        return call("start_session", start_payload(translation, chat));
    }

    // Until the pipeline of the latest start has reported back and the
    // microphones have delivered `blocks` blocks in all (the fake driver
    // delivers a whole recording at once; a stop takes what was delivered).
    bool started() const {
        const std::size_t blocks = blocks_at_start + kBlocksPerRecording;
        return eventually([&] {
            return !state->pipeline_ready->borrow().start_in_flight() && audio->blocks_delivered() >= blocks;
        });
    }

    // The events of one name, in order.
    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : h.shell->emits()) {
            if (e.event == name) out.push_back(e.payload);
        }
        return out;
    }

    // "session:state_changed" as the states' wire names, in order.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& payload : events("session:state_changed")) {
            auto v = json::parse_value(payload);
            out.push_back(v ? v->value("state", std::string("?")) : "?");
        }
        return out;
    }

    bool audio_call(const std::string& line) const {
        for (const auto& c : audio->calls()) {
            if (c == line) return true;
        }
        return false;
    }

    double scale;
    std::size_t blocks_at_start = 0;
    std::shared_ptr<platform::audio::FakeAudioHost> audio;
    std::shared_ptr<platform::window::FakeWindowSystem> windows;
    std::shared_ptr<ScriptedFinisher> finisher;
    sherpa::testing::FakeLibrary speech;
    lib::testing::AppHarness h;
    std::shared_ptr<AppState> state;

private:
    lib::Subsystems subsystems(const Options& options) {
        lib::Subsystems s;
        s.audio = audio;
        s.session.windows = windows;
        s.session.speech_library = TALVO_FAKE_SHERPA;
        s.session.model_check_program = options.model_check_program;
        s.session.finisher = options.finisher ? options.finisher : finisher;
        // The maker's relay is a loopback port that refuses: no test reaches it.
        s.session.origins.relay_https = lib::testing::kNoBuiltinService;
        s.session.origins.relay_wss = "ws://127.0.0.1:1";
        if (options.cloud_origin) s.session.origins.volc_direct = *options.cloud_origin;
        s.injection = options.injection;
        return s;
    }
};

// Holds the building of the local recognizer (loading its model) until
// released, at the latest when the test ends, so a start waits on the test
// rather than on a clock.
class HeldModel {
public:
    explicit HeldModel(SessionHarness& s) : speech_(s.speech) { speech_.hold_create(true); }
    ~HeldModel() { release(); }
    HeldModel(const HeldModel&) = delete;
    HeldModel& operator=(const HeldModel&) = delete;
    void release() { speech_.hold_create(false); }

private:
    sherpa::testing::FakeLibrary& speech_;
};

// Messages written at `level` whose target starts with `target`.
inline std::vector<std::string> logged(const log::ScopedCapture& capture, log::Level level,
                                       std::string_view target = "talvo_lib::session") {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level && r.target.rfind(target, 0) == 0) out.push_back(r.message);
    }
    return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

}  // namespace talvo::session::testing
