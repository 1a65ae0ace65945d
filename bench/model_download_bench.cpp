// A 200 MB model download from a loopback file server, against
// `curl -o /dev/null` of the same file in the same iteration: the single file
// (transfer, SHA-256, rename) and the archive (transfer, SHA-256, bzip2 and
// tar unpacking into the staging folder, swap). Counters: each side's MB/s
// and `ratio` = our throughput / curl's.
//
// Building the 200 MB bzip2 archive takes a while; it is built once per run.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "archive_fixtures.hpp"
#include "file_server.hpp"
#include "stt/model_download.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 200u * 1000u * 1000u;
constexpr std::string_view kSenseVoiceFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";

std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

struct Fixture {
    talvo::test::FileServer server;
    std::string file_digest;
    std::string archive_digest;
    std::size_t archive_size = 0;
    fs::path models;

    Fixture() {
        const std::string file = random_bytes(kPayloadBytes);
        file_digest = talvo::test::sha256_hex(file);
        // A model of incompressible bytes, so the archive is as large as
        // the file it holds.
        const std::string folder(kSenseVoiceFolder);
        const std::string archive = talvo::test::make_tar_bz2(
            {talvo::test::folder_entry(folder + "/"), talvo::test::file_entry(folder + "/model.onnx", file),
             talvo::test::file_entry(folder + "/tokens.txt", "tokens")});
        archive_digest = talvo::test::sha256_hex(archive);
        archive_size = archive.size();
        server.serve("/voice/file", {.body = file});
        server.serve("/voice/archive", {.body = archive});
        models = fs::temp_directory_path() / fmt::format("talvo_download_bench_{}", ::getpid());
        fs::create_directories(models);
    }
    ~Fixture() { fs::remove_all(models); }

    std::string url(std::string_view path) const { return server.origin() + std::string(path); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Every event is built as the front end would get it, then dropped.
const talvo::stt::EventSink kDropEvents = [](std::string_view, std::string_view payload) {
    benchmark::DoNotOptimize(payload.data());
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double curl_seconds(const std::string& url) {
    const auto t = Clock::now();
    const std::string command = fmt::format("curl -s -f -o /dev/null '{}'", url);
    if (std::system(command.c_str()) != 0) return -1;
    return seconds_since(t);
}

template <class Download>
void compare_with_curl(benchmark::State& state, const std::string& url, std::size_t bytes, Download download) {
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        const double c = curl_seconds(url);
        if (c < 0) {
            state.SkipWithError("curl failed");
            return;
        }
        theirs += c;
        const auto t = Clock::now();
        auto done = download();
        const double d = seconds_since(t);
        if (!done) {
            state.SkipWithError(done.error().display().c_str());
            return;
        }
        ours += d;
        state.SetIterationTime(d);
    }
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(bytes) / 1e6;
    state.counters["ours_MBps"] = mb * n / ours;
    state.counters["curl_MBps"] = mb * n / theirs;
    state.counters["ratio"] = theirs / ours;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_SingleFile200MB(benchmark::State& state) {
    Fixture& f = fixture();
    compare_with_curl(state, f.url("/voice/file"), kPayloadBytes, [&] {
        return talvo::stt::download_single_file(f.models, f.url("/voice/file"), f.file_digest, "silero_vad.onnx",
                                                "silero-vad", kDropEvents, kPayloadBytes);
    });
}
BENCHMARK(BM_SingleFile200MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Archive200MB(benchmark::State& state) {
    Fixture& f = fixture();
    compare_with_curl(state, f.url("/voice/archive"), f.archive_size, [&] {
        return talvo::stt::download_and_extract_model(f.models, f.url("/voice/archive"), f.archive_digest,
                                                      "sensevoice-small", kDropEvents, f.archive_size);
    });
}
BENCHMARK(BM_Archive200MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
