// inject_text through the dispatcher into the virtual desktop, which answers
// at once: the time until the text is in the field and until the answer,
// as p50 and p95 over the run (milliseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app_harness.hpp"
#include "platform/virtual_desktop/virtual_desktop.hpp"
#include "percentiles.hpp"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

using talvo::bench::ms;
using talvo::bench::percentile;

void BM_InjectText(benchmark::State& state) {
    auto desk = std::make_shared<platform::virtual_desktop::VirtualDesktop>(nullptr);
    lib::Subsystems subsystems;
    subsystems.injection.input = desk;
    subsystems.injection.focus = desk;
    lib::testing::AppHarness h(std::move(subsystems));
    desk->attach_shell(h.shell);
    h.manage_state();
    h.shell->set_clipboard("old");

    std::vector<double> field, answer;
    for (auto _ : state) {
        desk->focus_edit("");
        desk->clear_log();
        const auto start = Clock::now();
        auto a = h.answer("inject_text", R"({"text":"你好，世界 hello"})", "floating");
        const auto answered = Clock::now();
        if (!a.ok || a.text.find(R"("success":true)") == std::string::npos) {
            state.SkipWithError(a.text.c_str());
            break;
        }
        const auto pasted = desk->logged_at("paste 你好，世界 hello");
        if (!pasted) {
            state.SkipWithError("nothing pasted");
            break;
        }
        field.push_back(ms(*pasted - start));
        answer.push_back(ms(answered - start));
    }
    state.counters["field_p50_ms"] = percentile(field, 0.50);
    state.counters["field_p95_ms"] = percentile(field, 0.95);
    state.counters["answer_p50_ms"] = percentile(answer, 0.50);
    state.counters["answer_p95_ms"] = percentile(answer, 0.95);
}
BENCHMARK(BM_InjectText)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
