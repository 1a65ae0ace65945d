// The dashboard's heavy pages in headless Chromium behind a stand-in bridge
// whose settings hold 5,000 history records and 10,000 dictionary words.
// The page is driven over the DevTools protocol; each sample is measured in
// the page, from the user's action to the paint that follows it.
//
// BM_HistoryFirstPaint5000: a click on "历史记录" until all 5,000 entries
// are painted.
// BM_ImportCount1MB: a 1 MB paste into the import dialog until the live
// count of new words is painted.
//
// Both report the median and the 95th percentile in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "percentiles.hpp"
#include "bridge_client.hpp"
#include "devtools.hpp"
#include "config/json_value.hpp"
#include "desktop_case.hpp"
#include "platform/shell/bridge_shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvo::platform::shell;
using talvo::json::Value;

constexpr int kRecords = 5000;
constexpr int kWords = 10000;
constexpr auto kPageLimit = 60s;

using talvo::bench::temp_folder;

std::string big_config() {
    // Every section the pages read, as the back end always answers them.
    auto config = talvo::json::parse_value(R"({
      "general": {"language": "zh-CN", "autoStart": false, "minimizeToTray": true, "onboardingCompleted": true,
                  "closeAction": null, "cloudSyncEnabled": false},
      "hotkey": {"toggle": "Alt+Period", "toggleTranslate": "Alt+Slash", "toggleChat": "Alt+Space"},
      "audio": {"deviceId": null},
      "stt": {"modelId": "sensevoice-small", "language": "zh-CN", "provider": "local"},
      "polish": {"enabled": false, "enablePunctuation": true, "enableFormatting": true, "enableFillerRemoval": true,
                 "customPrompt": ""},
      "ai": {"provider": "openai", "useBuiltin": true, "baseUrl": "", "model": "", "apiKey": "", "polishModel": "",
             "translationModel": "", "chatModel": ""},
      "volcAsr": {"enabled": true, "appId": "", "accessToken": "", "resourceId": "", "useBuiltin": true},
      "translation": {"enabled": false, "targetLanguage": "en-US"},
      "stats": {"totalCharsRaw": 123456, "totalDictationSeconds": 98765},
      "auth": {"serverUrl": "", "clientId": "", "user": null, "expiresAt": null, "provider": "velk"}
    })").value();
    auto& records = config["history"]["records"] = Value::array();
    for (int i = 0; i < kRecords; ++i) {
        const bool chat = i % 10 == 0;
        Value turns = Value::array();
        if (chat) {
            turns.push_back({{"role", "user"}, {"content", "明天的天气怎么样？"}});
            turns.push_back({{"role", "assistant"}, {"content", "明天多云，气温 18 到 24 度。"}});
        }
        records.push_back({{"id", "1718006400000-" + std::to_string(i)},
                           {"createdAt", "2024-06-10T08:00:00.000Z"},
                           {"recordType", chat ? "chat" : "transcription"},
                           {"rawText", "今天下午三点开会，讨论第二季度的预算。"},
                           {"polishedText", nullptr},
                           {"injectedText", "今天下午三点开会，讨论第二季度的预算。"},
                           {"chatTurns", std::move(turns)},
                           {"poorQuality", i % 7 == 0}});
    }
    auto& words = config["dictionary"]["words"] = Value::array();
    for (int i = 0; i < kWords; ++i) {
        words.push_back({{"id", "1718006400000-w" + std::to_string(i)},
                         {"text", "term" + std::to_string(i)},
                         {"source", i % 2 ? "auto" : "manual"},
                         {"frequency", i % 5}});
    }
    return talvo::json::to_compact(config);
}

// A stand-in back end answering what the dashboard asks at start.
bool answer(CommandCall call, const std::string& config) {
    static const std::map<std::string, std::string, std::less<>> answers = {
        {"app_is_ready", "true"},
        {"register_hotkeys", "[]"},
        {"auth_get_status", R"({"isRegistered":false,"isLoggedIn":false,"user":null,"expiresAt":null,"serverUrl":""})"},
        {"get_app_status", R"({"checks":[],"ready":true})"},
        {"get_stt_models", "[]"},
    };
    if (call.name == "get_config") {
        call.respond(true, config);
        return true;
    }
    const auto it = answers.find(call.name);
    call.respond(true, it == answers.end() ? "null" : it->second);
    return true;
}

using talvo::bench::DevTools;

// Clicks the sidebar entry with that label.
std::string click_page(const std::string& label) {
    return "[...document.querySelectorAll('nav button')].find((b) => b.textContent === '" + label + "').click();";
}

// Resolves once the frame after the current task has been painted.
constexpr const char* kAfterPaint = "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));";

constexpr const char* kLoaded = R"(!!document.querySelector('[data-page="home"]'))";

struct Page {
    pid_t browser = -1;
    fs::path profile;
    std::unique_ptr<App> app;
    std::thread main_thread;
    Shell* shell = nullptr;
    DevTools devtools;
    std::string error;

    explicit Page(const std::string& config) {
        const char* chromium = std::getenv("TALVO_CHROMIUM");
        const std::string binary = chromium ? chromium : "/usr/bin/chromium";
        if (!fs::exists(binary)) {
            error = "no Chromium at " + binary;
            return;
        }
        std::string line;
        BridgeOptions options;
        options.announce = [&](const std::string& l) { line = l; };
        options.exit_on_signals = false;
        auto builder = make_bridge_builder(std::move(options));
        builder->on_command([config](CommandCall call) { return answer(std::move(call), config); });
        std::promise<Shell*> ready;
        builder->on_setup([&](Shell& sh) -> talvo::Result<void> {
            ready.set_value(&sh);
            return {};
        });
        Context context;
        context.windows.emplace_back().label = "main";
        app = builder->build(std::move(context)).value();
        main_thread = std::thread([this] { (void)app->run({}); });
        shell = ready.get_future().get();

        std::smatch m;
        std::regex_match(line, m, std::regex(R"(talvo bridge: (http://127\.0\.0\.1:\d+/\?token=\w+))"));
        profile = temp_folder("talvo-bench-chromium");
        browser = talvo::test::spawn_process(
            {binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-quic", "--remote-debugging-port=0",
             "--window-size=1200,800", "--user-data-dir=" + profile.string(), std::string(m[1]) + "&window=main"},
            {{"HOME", profile.string()}}, profile / "chromium.log");
        if (!devtools.attach(profile)) {
            error = "no DevTools connection to the page";
        } else if (!loaded()) {
            error = "the dashboard did not load";
        }
    }

    bool loaded() {
        for (auto end = std::chrono::steady_clock::now() + kPageLimit; std::chrono::steady_clock::now() < end;) {
            if (devtools.evaluate(kLoaded) == Value(true)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    ~Page() {
        if (browser > 0) talvo::test::stop_process(browser);
        if (shell) shell->exit(0);
        if (main_thread.joinable()) main_thread.join();
        std::error_code ec;
        fs::remove_all(profile, ec);
    }
};

void BM_HistoryFirstPaint5000(benchmark::State& state) {
    Page page(big_config());
    if (!page.error.empty()) {
        state.SkipWithError(page.error.c_str());
        return;
    }
    const std::string sample = "(async () => {" + click_page("总览") + kAfterPaint +
                               "const t0 = performance.now();" + click_page("历史记录") + kAfterPaint +
                               "return [performance.now() - t0, "
                               "document.querySelectorAll('[data-testid=\"history-entry\"]').length];})()";
    std::vector<double> ms;
    for (auto _ : state) {
        const auto v = page.devtools.evaluate(sample);
        if (!v.is_array() || v[1] != Value(kRecords)) {
            state.SkipWithError("the history page did not show every record");
            break;
        }
        ms.push_back(v[0].get<double>());
    }
    talvo::bench::report_percentiles(state, ms, "first_paint");
}
BENCHMARK(BM_HistoryFirstPaint5000)->Iterations(20)->Unit(benchmark::kMillisecond);

// About 1 MB of words in every separator the import knows, half of them
// already in the dictionary.
constexpr const char* kPaste = R"(
  const seps = [' ', '\n', ',', '，', '、', ';', '；'];
  const parts = [];
  let size = 0;
  for (let i = 0; size < 1_000_000; i++) {
    const w = (i % 2 ? 'term' : 'new') + i;
    parts.push(w, seps[i % seps.length]);
    size += w.length + 1;
  }
  window.__paste = parts.join('');
)";

constexpr const char* kSetText = R"(
  const setText = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
)";

void BM_ImportCount1MB(benchmark::State& state) {
    Page page(big_config());
    if (!page.error.empty()) {
        state.SkipWithError(page.error.c_str());
        return;
    }
    const std::string open = "(async () => {" + click_page("词典") + kAfterPaint +
                             "[...document.querySelectorAll('button')].find((b) => b.textContent === '导入').click();" +
                             kAfterPaint + kPaste + "return !!document.querySelector('textarea');})()";
    if (page.devtools.evaluate(open) != Value(true)) {
        state.SkipWithError("the import dialog did not open");
        return;
    }
    const std::string sample = std::string("(async () => {") + kSetText +
                               "const area = document.querySelector('textarea');"
                               "setText(area, ''); " + kAfterPaint +
                               "const t0 = performance.now(); setText(area, window.__paste);" + kAfterPaint +
                               "return [performance.now() - t0, "
                               "document.querySelector('[data-testid=\"import-count\"]')?.textContent ?? ''];})()";
    std::vector<double> ms;
    for (auto _ : state) {
        const auto v = page.devtools.evaluate(sample);
        if (!v.is_array() || v[1].get<std::string>().rfind("将新增 ", 0) != 0) {
            state.SkipWithError("no count of new words");
            break;
        }
        ms.push_back(v[0].get<double>());
    }
    talvo::bench::report_percentiles(state, ms, "count");
}
BENCHMARK(BM_ImportCount1MB)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
