// Reading and writing a settings-sized document of 10,000 history records,
// against nlohmann::json's parse and dump on the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "config/history.hpp"
#include "config/json_codec.hpp"

namespace {

using namespace talvo;

HistoryConfig make_history(int n) {
    HistoryConfig h;
    for (int i = 0; i < n; ++i) {
        HistoryRecord r;
        r.id = "1734300000" + std::to_string(i) + "-a1b2c3";
        r.created_at = "2026-12-16T04:06:29.123Z";
        r.record_type = i % 10 == 0 ? RecordType::Chat : RecordType::Transcription;
        r.raw_text = "嗯今天我们来讨论一下项目的进度 and the \"next\" steps\tplease";
        if (i % 2) r.polished_text = "今天我们来讨论项目进度和下一步计划。";
        r.injected_text = r.polished_text.value_or(r.raw_text);
        if (r.record_type == RecordType::Chat)
            r.chat_turns = {{"user", "What is the weather like?"}, {"assistant", "I cannot check the weather."}};
        if (i % 3) r.duration_seconds = 3.25 + i * 0.01;
        r.poor_quality = i % 7 == 0;
        h.records.push_back(std::move(r));
    }
    return h;
}

const std::string& document() {
    static const std::string text = json::to_pretty_text(make_history(10000));
    return text;
}

void BM_ReadRecords(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        auto r = json::from_text<HistoryConfig>(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_ReadValue(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        auto r = json::parse_value(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
    const auto h = make_history(10000);
    for (auto _ : state) {
        auto s = json::to_pretty_text(h);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpPretty(benchmark::State& state) {
    const auto v = nlohmann::json::parse(document());
    for (auto _ : state) {
        auto s = v.dump(2);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMillisecond);

AppConfig make_config() {
    AppConfig c = default_app_config();
    c.history = make_history(10000);
    for (int i = 0; i < 5000; ++i) {
        DictionaryWord w{std::to_string(i) + "-7f3a9c", "术语" + std::to_string(i), i % 3 ? "manual" : "auto",
                         i % 2 ? std::optional<std::string>("a short description") : std::nullopt,
                         static_cast<std::uint32_t>(i)};
        c.dictionary.words.push_back(std::move(w));
    }
    return c;
}

const std::string& config_document() {
    static const std::string text = write_app_config_pretty(make_config());
    return text;
}

void BM_ReadAppConfig(benchmark::State& state) {
    const auto& text = config_document();
    for (auto _ : state) {
        auto r = parse_app_config(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAppConfig)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseAppConfig(benchmark::State& state) {
    const auto& text = config_document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseAppConfig)->Unit(benchmark::kMillisecond);

void BM_WriteAppConfigPretty(benchmark::State& state) {
    const auto c = make_config();
    for (auto _ : state) {
        auto s = write_app_config_pretty(c);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_WriteAppConfigPretty)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpAppConfig(benchmark::State& state) {
    const auto v = nlohmann::json::parse(config_document());
    for (auto _ : state) {
        auto s = v.dump(2);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_NlohmannDumpAppConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
