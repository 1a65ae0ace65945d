// A year of history: the real executable in bridge mode with 100, 5,000 and
// 20,000 history records of a dictation's size, its main and settings
// windows in headless Chromium (driven over the DevTools protocol) and the
// pill's socket in this process. Measured per record count:
//
//   show        a click on "历史记录" until its first entries are painted
//   scroll_end  the history page scrolled to its end until the last record
//               is painted
//   write       one record written as that build's pill writes it: today
//               add_history_record; a build without it reads the settings
//               and writes the whole list over them (`expected`)
//   delete      a click on an entry's "删除记录" until it is gone from the
//               painted list
//   updated_main, updated_settings
//               what one "config:updated" (a change of a usage counter)
//               costs each window: from the event's arrival to the paint
//               after the window has read the settings again
//
// p50 and p95 in milliseconds. With --reference=PATH (another build's talvo
// executable) the builds run ABBA (abba.hpp) and the table gives both and
// their ratios. TALVO_BENCH_EXECUTABLE names this build's executable when
// it is not the one built beside the bench; TALVO_CHROMIUM the browser.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abba.hpp"
#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "desktop_case.hpp"
#include "devtools.hpp"
#include "support/bridged_talvo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvo::json::Value;

constexpr int kSizes[] = {100, 5000, 20000};
// Samples per build block for the page's measures, and for the others.
constexpr int kPageTurns = 3;
constexpr int kTurns = 10;
constexpr auto kLimit = 60s;

using talvo::bench::temp_folder;

// A dictation's record, about as large as an ordinary one; its text names
// its place, so the page's last entry can be found.
Value dictation(int i) {
    const std::string text = "今天下午三点在三楼会议室开会，讨论第二季度的预算和招聘计划，请大家提前准备材料。记录 " +
                             std::to_string(i) + "。";
    return {{"id", "1718006400000-" + std::to_string(i)},
            {"createdAt", "2024-06-10T08:00:00.000Z"},
            {"recordType", "transcription"},
            {"rawText", text},
            {"polishedText", text},
            {"injectedText", text},
            {"chatTurns", Value::array()},
            {"durationSeconds", 6.5},
            {"poorQuality", false}};
}

void write_data_folder(const fs::path& home, int records) {
    auto config = talvo::app_config_to_value(talvo::default_app_config());
    config["general"]["onboardingCompleted"] = true;
    config["stt"]["provider"] = "local";
    config["polish"]["enabled"] = false;
    auto& list = config["history"]["records"] = Value::array();
    // Newest first: record 0 is the newest, record N-1 the last on the page.
    for (int i = 0; i < records; ++i) list.push_back(dictation(i));
    fs::create_directories(home / "data" / "com.talvo.app");
    std::ofstream(home / "data" / "com.talvo.app" / "config.json") << talvo::json::to_pretty(config);
}

// Runs before the page's own code: notes, for each "config:updated" that
// arrives, the time until the paint after the answer to the page's next
// get_config.
constexpr const char* kConfigUpdatedHook = R"((() => {
  const Native = window.WebSocket;
  window.__updated = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      let since = null;
      const asked = new Set();
      const send = this.send.bind(this);
      this.send = (data) => {
        try {
          const m = JSON.parse(data);
          if (since !== null && m.cmd === 'get_config') asked.add(m.id);
        } catch {}
        return send(data);
      };
      this.addEventListener('message', (e) => {
        let m;
        try { m = JSON.parse(e.data); } catch { return; }
        if (m.event === 'config:updated') { if (since === null) since = performance.now(); return; }
        if (since !== null && asked.has(m.id)) {
          const start = since;
          since = null;
          asked.clear();
          setTimeout(() => requestAnimationFrame(() => setTimeout(() => window.__updated.push(performance.now() - start), 0)), 0);
        }
      });
    }
  };
})();)";

constexpr const char* kAfterPaint = "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));";

std::string click_nav(const std::string& label) {
    return "[...document.querySelectorAll('nav button')].find((b) => b.textContent === '" + label + "').click();";
}

// Waits, a frame at a time, for `condition`; false after 30 s.
std::string until(const std::string& condition) {
    return "for (const end = performance.now() + 30000; !(" + condition +
           ");) { if (performance.now() > end) return -1; await new Promise((r) => requestAnimationFrame(r)); }";
}

struct Run {
    talvo::bench::Samples& out;
    std::string prefix;

    void add(const std::string& name, double v) {
        if (v >= 0) out[prefix + name].push_back(v);
    }
};


bool page_is(talvo::bench::DevTools& page, const std::string& condition) {
    for (auto end = Clock::now() + kLimit; Clock::now() < end;) {
        if (page.evaluate(condition) == Value(true)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// One window's page in a headless Chromium of its own (a page of its own
// browser is never a background tab), with the hook installed and the
// page loaded again under it.
struct Browser {
    pid_t pid = -1;
    fs::path profile;
    talvo::bench::DevTools page{kLimit};
    bool ready = false;

    explicit Browser(const std::string& url) {
        const char* chromium = std::getenv("TALVO_CHROMIUM");
        const std::string binary = chromium ? chromium : "/usr/bin/chromium";
        profile = temp_folder("talvo-bench-chromium");
        pid = talvo::test::spawn_process(
            {binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-quic", "--remote-debugging-port=0",
             "--window-size=1200,800", "--user-data-dir=" + profile.string(), url},
            {{"HOME", profile.string()}}, profile / "chromium.log");
        if (!page.attach(profile, "window=")) return;
        (void)page.page_call("Page.enable", Value::object());
        (void)page.page_call("Page.addScriptToEvaluateOnNewDocument", {{"source", kConfigUpdatedHook}});
        (void)page.page_call("Page.reload", Value::object());
        ready = page_is(page, "Array.isArray(window.__updated) && document.readyState === 'complete'");
    }
    ~Browser() {
        if (pid > 0) talvo::test::stop_process(pid);
        std::error_code ec;
        fs::remove_all(profile, ec);
    }
};

// One build, one record count.
bool measure(const std::string& executable, int records, talvo::bench::Samples& out) {
    const fs::path home = temp_folder("talvo-bench-history");
    write_data_folder(home, records);
    Run run{out, std::to_string(records) + " records: "};
    bool ok = false;
    {
        talvo::test::BridgedTalvo talvo(executable, home);
        talvo::test::BridgeClient pill;
        int id = 0;
        if (!talvo.started() || pill.open(talvo.port(), talvo.ipc("floating")) != 101 ||
            !talvo::test::wait_until_ready(pill, id)) {
            std::fprintf(stderr, "%s did not start\n", executable.c_str());
            return false;
        }
        const std::string ipc = talvo.ipc("main");
        const std::string token = ipc.substr(ipc.find("token=") + 6);
        const auto url = [&](const char* window) { return talvo.origin() + "/?token=" + token + "&window=" + window; };

        Browser main_window(url("main")), settings_window(url("settings"));
        talvo::bench::DevTools& page = main_window.page;
        if (!main_window.ready || !settings_window.ready ||
            !page_is(page, R"(!!document.querySelector('[data-page="home"]'))")) {
            std::fprintf(stderr, "the main window did not load (%d %d): %s\n", main_window.ready, settings_window.ready,
                         talvo::json::to_compact(page.evaluate(
                             "location.href + ' ' + document.readyState + ' ' + document.body.innerText.slice(0, 200)")).c_str());
        } else {
            ok = true;
            const std::string last = "记录 " + std::to_string(records - 1) + "。";
            const std::string entry = "[...document.querySelectorAll('[data-testid=\"history-entry\"]')]";
            for (int turn = 0; turn < kPageTurns; ++turn) {
                const auto shown = page.evaluate(
                    "(async () => {" + click_nav("总览") + kAfterPaint + "const t0 = performance.now();" +
                    click_nav("历史记录") + until(entry + ".length > 0") + kAfterPaint +
                    "return performance.now() - t0; })()");
                run.add("show", shown.is_number() ? shown.get<double>() : -1);

                const auto scrolled = page.evaluate(
                    "(async () => { const main = document.querySelector('main'); const t0 = performance.now();"
                    "main.scrollTop = main.scrollHeight;" +
                    until(entry + ".some((e) => e.textContent.includes('" + last + "'))") + kAfterPaint +
                    "const ms = performance.now() - t0; main.scrollTop = 0;" + kAfterPaint + "return ms; })()");
                run.add("scroll_end", scrolled.is_number() ? scrolled.get<double>() : -1);

                const auto deleted = page.evaluate(
                    "(async () => {" + until(entry + ".length > 0") + "const first = " + entry +
                    "[0]; const text = first.textContent; const t0 = performance.now();"
                    "first.querySelector('button[title=\"删除记录\"]').click();" +
                    until("!" + entry + ".some((e) => e.textContent === text)") + kAfterPaint +
                    "return performance.now() - t0; })()");
                run.add("delete", deleted.is_number() ? deleted.get<double>() : -1);
            }
            (void)page.evaluate("(async () => {" + click_nav("总览") + kAfterPaint + "return true; })()");

            std::vector<Value> events;
            for (int turn = 0; turn < kTurns; ++turn) {
                Value record = dictation(records + turn);
                record["id"] = "new-" + std::to_string(turn);
                record.erase("poorQuality");
                const auto start = Clock::now();
                auto written = talvo::test::bridge_call(pill, ++id, "add_history_record",
                                                        talvo::json::to_compact(Value{{"record", record}}), events, kLimit);
                if (!written.value("ok", false)) {
                    // Before the history had commands of its own: the pill's
                    // read, and the whole list written over it.
                    const auto read = talvo::test::bridge_call(pill, ++id, "get_config", "{}", events, kLimit);
                    auto list = read["value"]["history"]["records"];
                    const auto& stats = read["value"]["stats"];
                    Value expected = {{"history", {{"records", list}}},
                                      {"stats",
                                       {{"totalCharsRaw", stats["totalCharsRaw"]},
                                        {"totalDictationSeconds", stats["totalDictationSeconds"]}}}};
                    list.insert(list.begin(), record);
                    Value partial = {{"history", {{"records", std::move(list)}}},
                                     {"stats",
                                      {{"totalCharsRaw", stats.value("totalCharsRaw", 0) + 40},
                                       {"totalDictationSeconds", stats.value("totalDictationSeconds", 0.0) + 6.5}}}};
                    written = talvo::test::bridge_call(
                        pill, ++id, "update_config",
                        talvo::json::to_compact(Value{{"partial", std::move(partial)}, {"expected", std::move(expected)}}),
                        events, kLimit);
                }
                if (!written.value("ok", false)) {
                    std::fprintf(stderr, "the record was not written: %s\n", talvo::json::to_compact(written).c_str());
                    ok = false;
                    break;
                }
                run.add("write", talvo::bench::ms(Clock::now() - start));
                events.clear();
                std::this_thread::sleep_for(200ms);
            }

            for (Browser* w : {&main_window, &settings_window}) (void)w->page.evaluate("window.__updated.length = 0");
            for (int turn = 0; turn < kTurns && ok; ++turn) {
                const std::string change = R"({"partial":{"stats":{"totalCorrections":)" + std::to_string(turn + 1) + "}}}";
                (void)talvo::test::bridge_call(pill, ++id, "update_config", change, events, kLimit);
                events.clear();
                for (const auto& [w, name] :
                     {std::pair{&main_window, "updated_main"}, std::pair{&settings_window, "updated_settings"}}) {
                    const std::string n = std::to_string(turn + 1);
                    if (!page_is(w->page, "window.__updated.length >= " + n)) {
                        std::fprintf(stderr, "%s: no reload after config:updated\n", name);
                        continue;
                    }
                    run.add(name, w->page.evaluate("window.__updated[" + std::to_string(turn) + "]").get<double>());
                }
            }
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return ok;
}

void print_one(const talvo::bench::Samples& samples) {
    std::printf("\n%-44s %10s %10s %4s\n", "measure", "p50", "p95", "n");
    for (const auto& [name, values] : samples) {
        std::printf("%-44s %10.2f %10.2f %4zu\n", name.c_str(), talvo::bench::percentile(values, 0.5),
                    talvo::bench::percentile(values, 0.95), values.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto reference = talvo::bench::take_reference(argc, argv);
    const char* mine_env = std::getenv("TALVO_BENCH_EXECUTABLE");
    const std::string mine = mine_env && *mine_env ? mine_env : TALVO_EXECUTABLE;
    talvo::bench::Samples theirs, ours;
    const std::size_t blocks = reference ? 4 : 1;
    bool ok = true;
    for (std::size_t block = 0; block < blocks; ++block) {
        const bool is_reference = reference && talvo::bench::abba_is_reference(block);
        for (const int records : kSizes) {
            std::fprintf(stderr, "block %zu (%s), %d records\n", block, is_reference ? "reference" : "this build", records);
            ok = measure(is_reference ? *reference : mine, records, is_reference ? theirs : ours) && ok;
        }
    }
    if (reference) {
        talvo::bench::print_abba(theirs, ours);
    } else {
        print_one(ours);
    }
    return ok ? 0 : 1;
}
