// The dictation road as the main window's page drives it, and the page's
// history write.
//
// BM_HotkeyToSessionCommand: the embedded page in headless Chromium behind a
// stand-in bridge (the real bridge with scripted answers): the time from a
// pushed "hotkey:toggle_pressed" to the page's `start_session` (through its
// readiness check, two more round trips), and from a
// "hotkey:toggle_released" after a hold to its `stop_session`.
//
// BM_HistoryWriteOver10000Records: the real executable in bridge mode with
// 10,000 history records stored: the history writer's `get_config` and its
// `update_config` with the new record in front of all of them.
//
// Both report the median and the 95th percentile in milliseconds.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "percentiles.hpp"
#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "desktop_case.hpp"
#include "platform/shell/bridge_shell.hpp"
#include "support/bridged_talvo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace talvo::platform::shell;

constexpr auto kPageLimit = 60s;
// Longer than the page's 300 ms hold-to-talk threshold.
constexpr auto kHold = 350ms;

fs::path temp_folder(const char* name) {
    std::string templ = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    return ::mkdtemp(templ.data());
}

// The whole settings, under which a start needs no account: the local
// model, no clean-up.
std::string ready_config() {
    auto config = talvo::app_config_to_value(talvo::default_app_config());
    config["general"]["onboardingCompleted"] = true;
    config["stt"]["provider"] = "local";
    config["polish"]["enabled"] = false;
    return talvo::json::to_compact(config);
}

// The stand-in's answers, and when the page's session commands arrived.
class StandIn {
public:
    bool handle(CommandCall call) {
        static const std::string kConfig = ready_config();
        static const std::map<std::string, std::string, std::less<>> answers = {
            {"app_is_ready", "true"},
            {"get_config", kConfig},
            {"register_hotkeys", "[]"},
            {"auth_get_status", R"({"isRegistered":false,"isLoggedIn":false,"user":null,"expiresAt":null,"serverUrl":""})"},
            {"get_app_status", R"({"checks":[],"ready":true})"},
            {"get_stt_models",
             R"([{"id":"sensevoice-small","name":"SenseVoice","description":"","size":1,"languages":[],"downloaded":true}])"},
        };
        {
            std::lock_guard lock(m_);
            arrivals_[call.name].push_back(Clock::now());
        }
        cv_.notify_all();
        const auto it = answers.find(call.name);
        call.respond(true, it == answers.end() ? "null" : it->second);
        return true;
    }

    // When the n-th call of that name arrived (0-based), or none within the limit.
    std::optional<Clock::time_point> wait(const std::string& name, std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return arrivals_[name].size() > n; })) return std::nullopt;
        return arrivals_[name][n];
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<Clock::time_point>> arrivals_;
};

void BM_HotkeyToSessionCommand(benchmark::State& state) {
    const char* chromium = std::getenv("TALVO_CHROMIUM");
    const std::string browser = chromium ? chromium : "/usr/bin/chromium";
    if (!fs::exists(browser)) {
        state.SkipWithError(("no Chromium at " + browser).c_str());
        return;
    }
    StandIn stand_in;
    std::string line;
    BridgeOptions options;
    options.announce = [&](const std::string& l) { line = l; };
    options.exit_on_signals = false;
    auto builder = make_bridge_builder(std::move(options));
    builder->on_command([&](CommandCall call) { return stand_in.handle(std::move(call)); });
    std::promise<Shell*> ready;
    builder->on_setup([&](Shell& sh) -> talvo::Result<void> {
        ready.set_value(&sh);
        return {};
    });
    Context context;
    context.windows.emplace_back().label = "main";
    auto app = builder->build(std::move(context)).value();
    std::thread main_thread([&] { (void)app->run({}); });
    Shell* shell = ready.get_future().get();

    std::smatch m;
    std::regex_match(line, m, std::regex(R"(talvo bridge: (http://127\.0\.0\.1:\d+/\?token=\w+))"));
    const fs::path profile = temp_folder("talvo-bench-chromium");
    const pid_t page = talvo::test::spawn_process(
        {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-quic", "--user-data-dir=" + profile.string(),
         std::string(m[1]) + "&window=main"},
        {{"HOME", profile.string()}}, profile / "chromium.log");

    std::vector<double> press_ms, release_ms;
    // The page has loaded its settings once it registers the hotkeys.
    if (!stand_in.wait("register_hotkeys", 0, kPageLimit)) {
        state.SkipWithError("the page did not load");
    } else {
        std::this_thread::sleep_for(500ms);
        std::size_t n = 0;
        for (auto _ : state) {
            const auto pressed = Clock::now();
            (void)shell->emit("hotkey:toggle_pressed", "null");
            const auto started = stand_in.wait("start_session", n, 10s);
            (void)shell->emit("session:state_changed", R"({"state":"recording"})");
            std::this_thread::sleep_for(kHold);
            const auto released = Clock::now();
            (void)shell->emit("hotkey:toggle_released", "null");
            const auto stopped = stand_in.wait("stop_session", n, 10s);
            (void)shell->emit("session:state_changed", R"({"state":"idle"})");
            if (!started || !stopped) {
                state.SkipWithError("the page sent no session command");
                break;
            }
            press_ms.push_back(talvo::bench::ms(*started - pressed));
            release_ms.push_back(talvo::bench::ms(*stopped - released));
            ++n;
            std::this_thread::sleep_for(20ms);
        }
    }
    talvo::bench::report_percentiles(state, press_ms, "press_to_start");
    talvo::bench::report_percentiles(state, release_ms, "release_to_stop");

    talvo::test::stop_process(page);
    shell->exit(0);
    main_thread.join();
    std::error_code ec;
    fs::remove_all(profile, ec);
}
BENCHMARK(BM_HotkeyToSessionCommand)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_HistoryWriteOver10000Records(benchmark::State& state) {
    const fs::path home = temp_folder("talvo-bench-history");
    {
        auto config = talvo::json::parse_value(ready_config()).value();
        auto& records = config["history"]["records"] = talvo::json::Value::array();
        for (int i = 0; i < 10000; ++i) {
            records.push_back({{"id", "1718006400000-" + std::to_string(i)},
                               {"createdAt", "2024-06-10T08:00:00.000Z"},
                               {"recordType", "transcription"},
                               {"rawText", "今天下午三点开会，讨论第二季度的预算。"},
                               {"polishedText", "今天下午三点开会，讨论第二季度的预算。"},
                               {"injectedText", "今天下午三点开会，讨论第二季度的预算。"},
                               {"chatTurns", talvo::json::Value::array()},
                               {"durationSeconds", 3.5}});
        }
        fs::create_directories(home / "data" / "com.talvo.app");
        std::ofstream(home / "data" / "com.talvo.app" / "config.json") << talvo::json::to_compact(config);
    }
    talvo::test::BridgedTalvo talvo(TALVO_EXECUTABLE, home);
    talvo::test::BridgeClient client;
    int id = 0;
    if (!talvo.started() || client.open(talvo.port(), talvo.ipc("main")) != 101 ||
        !talvo::test::wait_until_ready(client, id)) {
        state.SkipWithError("talvo did not start");
        return;
    }
    std::vector<double> ms;
    std::vector<talvo::json::Value> events;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto read = talvo::test::bridge_call(client, ++id, "get_config", "{}", events, 30s);
        auto records = read["value"]["history"]["records"];
        records.insert(records.begin(), talvo::json::Value{{"id", "new-" + std::to_string(id)},
                                                           {"createdAt", "2024-06-10T08:00:00.000Z"},
                                                           {"recordType", "transcription"},
                                                           {"rawText", "新的一条"},
                                                           {"polishedText", nullptr},
                                                           {"injectedText", "新的一条"},
                                                           {"chatTurns", talvo::json::Value::array()}});
        const auto& stats = read["value"]["stats"];
        talvo::json::Value partial = {
            {"partial",
             {{"history", {{"records", std::move(records)}}},
              {"stats",
               {{"totalCharsRaw", stats.value("totalCharsRaw", 0) + 4},
                {"totalDictationSeconds", stats.value("totalDictationSeconds", 0.0)}}}}}};
        const auto written =
            talvo::test::bridge_call(client, ++id, "update_config", talvo::json::to_compact(partial), events, 30s);
        ms.push_back(talvo::bench::ms(Clock::now() - start));
        events.clear();
        if (!written.value("ok", false)) {
            state.SkipWithError(("update_config failed: " + talvo::json::to_compact(written)).c_str());
            break;
        }
    }
    talvo::bench::report_percentiles(state, ms, "write");
    talvo.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_HistoryWriteOver10000Records)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
