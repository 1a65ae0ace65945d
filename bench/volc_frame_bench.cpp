// The cloud recognizer's audio frame of 3,200 samples: encoding it into a
// reused buffer, and encoding it and sending it through the WebSocket client
// to a loopback server as the streaming session does. CPU time per frame and
// heap allocations per frame (target: none after the first).
//
// Every heap allocation of the process is counted, malloc and its aligned
// forms included (Asio's recycled handler memory comes from aligned_alloc,
// which a count of operator new alone would miss), on every thread but the
// benchmark's own while it waits for a batch. The loopback server runs in a
// child process, so neither its CPU time nor its allocations count.
#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/runtime.hpp"
#include "stt/volc_protocol.hpp"
#include "stt/ws_client.hpp"

namespace {
std::atomic<long> g_heap_allocations{0};  // malloc and friends, operator new included
std::atomic<long> g_new_calls{0};
// Set on the benchmark's own thread while it only waits for the runtime.
thread_local bool t_uncounted = false;

void count_allocation() {
    if (!t_uncounted) g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// glibc's own allocator behind counting entry points.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    count_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count_allocation();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) {
    count_allocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    void* p = memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

// The replacements pair malloc with free, which g++ 12 cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (!t_uncounted) g_new_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using talvo::stt::AudioFrameKind;
namespace ws = talvo::stt::ws;

constexpr std::size_t kFrameSamples = 3200;
constexpr std::size_t kWarmUpFrames = 200;
// The first frame of a batch is not measured (see send_frames).
constexpr std::size_t kFramesPerBatch = 201;

std::vector<float> test_samples() {
    std::vector<float> samples(kFrameSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

void BM_EncodeAudioFrame(benchmark::State& state) {
    const std::vector<float> samples = test_samples();
    std::vector<std::uint8_t> frame;
    talvo::stt::encode_audio_frame(AudioFrameKind::AudioOnly, samples, frame);

    const long before = g_heap_allocations.load();
    for (auto _ : state) {
        talvo::stt::encode_audio_frame(AudioFrameKind::AudioOnly, samples, frame);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_heap_allocations.load() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_EncodeAudioFrame);

// ---- Encoding and sending through the WebSocket client

std::uint16_t g_server_port = 0;

// A WebSocket server on 127.0.0.1 in a child process that reads every
// message and drops it, one connection after the other. Started before any
// thread exists; the child dies with the parent.
pid_t start_discard_server() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid > 0) {
        close(fds[1]);
        if (read(fds[0], &g_server_port, sizeof g_server_port) != sizeof g_server_port) std::abort();
        close(fds[0]);
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    close(fds[1]);
    for (;;) {
        beast::websocket::stream<asio::ip::tcp::socket> peer(acceptor.accept());
        boost::system::error_code ec;
        peer.accept(ec);
        beast::flat_buffer buffer;
        while (!ec) {
            peer.read(buffer, ec);
            buffer.clear();
        }
    }
}

std::int64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Totals {
    std::int64_t cpu_ns = 0;
    std::int64_t wall_ns = 0;
    long heap_allocations = 0;
    long new_calls = 0;
    std::size_t frames = 0;
};

// What the session does for each frame: encode into the buffer the client
// handed back after the previous send, send, take the buffer back. With
// `totals`, every frame but the first is measured: the harness starts each
// batch as a new task, whose start displaces Asio's per-thread handler
// caches, and the batch's first send refills them (three allocations).
talvo::runtime::Task<void> send_frames(ws::WriteHalf& write, std::span<const float> samples,
                                       std::vector<std::uint8_t>& frame, std::size_t count, Totals* totals) {
    std::chrono::steady_clock::time_point wall_start;
    std::int64_t cpu_start = 0;
    long heap_start = 0;
    long new_start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 1) {
            wall_start = std::chrono::steady_clock::now();
            cpu_start = process_cpu_ns();
            heap_start = g_heap_allocations.load();
            new_start = g_new_calls.load();
        }
        talvo::stt::encode_audio_frame(AudioFrameKind::AudioOnly, samples, frame);
        ws::SendResult sent = co_await write.send_binary(std::move(frame));
        frame = std::move(sent.buffer);
        if (sent.error) throw std::runtime_error("send: " + *sent.error);
    }
    if (!totals || count < 2) co_return;
    totals->cpu_ns += process_cpu_ns() - cpu_start;
    totals->heap_allocations += g_heap_allocations.load() - heap_start;
    totals->new_calls += g_new_calls.load() - new_start;
    totals->wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_start)
                           .count();
    totals->frames += count - 1;
}

// One iteration is a batch of frames sent back to back; the counters are per
// frame. Worker threads: 0 is one per hardware thread, as in the application.
void BM_EncodeAndSendAudioFrame(benchmark::State& state) {
    talvo::runtime::Runtime rt({.worker_threads = static_cast<unsigned>(state.range(0))});
    auto url = ws::parse_url("ws://127.0.0.1:" + std::to_string(g_server_port) + "/bench");
    auto connected = rt.block_on(ws::connect(std::move(url).value(), {}));
    if (!connected) {
        state.SkipWithError(("connect: " + connected.error().detail()).c_str());
        return;
    }
    auto [write, read] = std::move(*connected).split();
    const std::vector<float> samples = test_samples();
    std::vector<std::uint8_t> frame;
    rt.block_on(send_frames(write, samples, frame, kWarmUpFrames, nullptr));

    Totals totals;
    t_uncounted = true;  // this thread only starts each batch and waits for it
    for (auto _ : state) rt.block_on(send_frames(write, samples, frame, kFramesPerBatch, &totals));
    t_uncounted = false;
    (void)rt.block_on(write.close(std::chrono::seconds(2)));

    const auto frames = static_cast<double>(totals.frames);
    state.counters["cpu_us_per_frame"] = static_cast<double>(totals.cpu_ns) / 1e3 / frames;
    state.counters["wall_us_per_frame"] = static_cast<double>(totals.wall_ns) / 1e3 / frames;
    state.counters["allocs_per_frame"] = static_cast<double>(totals.heap_allocations) / frames;
    state.counters["new_per_frame"] = static_cast<double>(totals.new_calls) / frames;
    state.SetItemsProcessed(static_cast<std::int64_t>(totals.frames));
}
BENCHMARK(BM_EncodeAndSendAudioFrame)->ArgName("worker_threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const pid_t server = start_discard_server();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return 0;
}
