// The stop of a dictation up to its Ready announcement: the capture thread
// woken and drained, the segmenter's flush, the recognizer (the fake speech
// library, answering at once), the forwarder, and a finishing step standing
// in for the language model that also answers at once (and, in the second
// benchmark, the real clean-up against a loopback service answering at
// once). Each iteration starts
// a session on a one-second recording, waits until its pipeline runs and the
// recording is delivered, then times stop_session until "ready" is emitted.
// Reports p50 and p95 per stop.

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_sherpa/fake_library.hpp"
#include "platform/audio/fake_audio.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"
#include "session/finisher.hpp"
#include "session/language_model.hpp"
#include "session/start.hpp"
#include "session/stop.hpp"
#include "support/fake_chat_server.hpp"
#include "support/fake_settings_host.hpp"

namespace {

using namespace talvo;
using namespace talvo::session;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The language model's stand-in: answers at once.
class ImmediateFinisher final : public TextFinisher {
public:
    runtime::Task<StepResult> polish(SessionManager, std::string transcript) override {
        co_return StepResult{transcript + "。", std::nullopt};
    }
    runtime::Task<StepResult> translate(SessionManager, std::string text, bool) override {
        co_return StepResult{std::move(text), std::nullopt};
    }
    runtime::Task<ChatReply> chat_turn(SessionManager, std::string transcript) override {
        ChatReply r;
        r.reply = std::move(transcript);
        co_return r;
    }
};

class BenchHost final : public SessionHost {
public:
    BenchHost(fs::path dir, std::shared_ptr<platform::audio::FakeAudioHost> audio,
              std::shared_ptr<TextFinisher> finisher)
        : settings_(std::move(dir)), audio_(std::move(audio)) {
        services_.speech_library = TALVO_FAKE_SHERPA;
        services_.finisher = std::move(finisher);
    }

    Result<void> emit(std::string_view event, std::string_view payload) override {
        if (event == "session:state_changed" && payload.find("\"ready\"") != std::string_view::npos) {
            std::lock_guard lock(m_);
            ready_at_ = Clock::now();
        }
        return {};
    }
    platform::shell::Shell& shell() override { return shell_; }
    CredentialStore& credentials() override { return settings_.credentials(); }
    SettingsHost& settings() override { return settings_; }
    std::shared_ptr<platform::audio::AudioHost> audio() override { return audio_; }
    const SessionServices& services() const override { return services_; }

    Clock::time_point ready_at() {
        std::lock_guard lock(m_);
        return ready_at_;
    }

private:
    test::FakeSettingsHost settings_;
    platform::shell::FakeShell shell_;
    std::shared_ptr<platform::audio::FakeAudioHost> audio_;
    SessionServices services_;
    std::mutex m_;
    Clock::time_point ready_at_;
};

// Runs the timed stops with `finisher` and the settings `config` adds to.
void run_stops(benchmark::State& state, std::shared_ptr<TextFinisher> finisher, AppConfig config) {
    std::string templ = (fs::temp_directory_path() / "talvo-session-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(templ.data());
    const fs::path model = dir / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
    fs::create_directories(model);
    std::ofstream(model / "model.onnx") << "model";
    std::ofstream(model / "tokens.txt") << "a 0\n";

    sherpa::testing::FakeLibrary speech(TALVO_FAKE_SHERPA);
    speech.set_default_text("hello world");
    platform::audio::FakeDevice mic;
    mic.name = "Mic";
    mic.samples.resize(16000);
    for (std::size_t i = 0; i < mic.samples.size(); ++i) mic.samples[i] = (i % 40) < 20 ? 0.3f : -0.3f;
    mic.block_frames = 1600;
    auto audio = std::make_shared<platform::audio::FakeAudioHost>(std::vector<platform::audio::FakeDevice>{mic});

    config.stt.provider = "local";
    config.stt.language = "zh-CN";
    runtime::Runtime rt({.worker_threads = 2});
    auto host = std::make_shared<BenchHost>(dir, audio, std::move(finisher));
    SessionManager session{host, std::make_shared<AppState>(build_app_state(config, dir))};
    const SessionConfig options{SessionMode::Toggle, true, false, false};

    std::vector<double> ms;
    for (auto _ : state) {
        const std::size_t blocks = audio->blocks_delivered() + 10;
        if (!rt.block_on(start_session(session, options))) state.SkipWithError("start failed");
        while (session.state->pipeline_ready->borrow().start_in_flight() || audio->blocks_delivered() < blocks) {
            std::this_thread::yield();
        }
        const auto begun = Clock::now();
        auto stopped = rt.block_on(stop_session(session));
        const double took = std::chrono::duration<double, std::milli>(host->ready_at() - begun).count();
        if (!stopped || *stopped != "hello world。") state.SkipWithError("the stop did not answer the text");
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
        (void)rt.block_on(reset_session(session));
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    }
    rt.shutdown(std::chrono::seconds(5));
    fs::remove_all(dir);
}

constexpr int kStops = 200;

void stop_to_ready(benchmark::State& state) {
    run_stops(state, std::make_shared<ImmediateFinisher>(), default_app_config());
}

// The same stop with the real clean-up: one request to a chat-completions
// service on loopback that answers at once.
void stop_to_ready_with_cleanup(benchmark::State& state) {
    test::FakeChatServer server("bench-key");
    for (int i = 0; i < kStops + 10; ++i) {
        server.push(test::FakeChatServer::Reply::json(test::FakeChatServer::completion_body("hello world。")));
    }
    AppConfig config = default_app_config();
    config.ai.use_builtin = false;
    config.ai.base_url = server.base_url();
    config.ai.api_key = "bench-key";
    config.ai.model = "bench-model";
    run_stops(state, language_model_finisher(), std::move(config));
}

BENCHMARK(stop_to_ready)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStops);
BENCHMARK(stop_to_ready_with_cleanup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStops);

}  // namespace

BENCHMARK_MAIN();
