// The embedded terminal on the real shell, through its commands: one
// keystroke from terminal_write until its echo arrives as a "terminal:data"
// payload (p50, p95), and the shell's output forwarded as payloads (bytes
// per second, with the JSON writing of every chunk).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pty/pty.hpp"
#include "runtime/runtime.hpp"
#include "terminal/terminal.hpp"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

// The bytes of the last numbers of a payload: all of a short one, the tail
// of a long one (enough to see a marker that ends it).
std::string decode_tail(std::string_view payload) {
    constexpr std::size_t kTail = 96;
    std::size_t from = 1;
    if (payload.size() > kTail) {
        from = payload.find(',', payload.size() - kTail);
        from = from == std::string_view::npos ? payload.size() : from + 1;
    }
    std::string out;
    int value = -1;
    for (std::size_t i = from; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
            out += static_cast<char>(value);
            value = -1;
        }
    }
    return out;
}

struct Screen {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t bytes = 0;
    std::string tail;

    void receive(std::string_view payload) {
        const std::uint64_t n = payload.size() <= 2 ? 0 : std::count(payload.begin(), payload.end(), ',') + 1;
        std::string seen = decode_tail(payload);
        std::lock_guard lock(m);
        bytes += n;
        tail += seen;
        if (tail.size() > 512) tail.erase(0, tail.size() - 512);
        cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(m);
        tail.clear();
    }
    bool wait_for(std::string_view marker) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return tail.find(marker) != std::string::npos; });
    }
    std::uint64_t received() {
        std::lock_guard lock(m);
        return bytes;
    }
};

struct Shell {
    runtime::Runtime rt{runtime::Runtime::Options{2, 8, 1.0}};
    std::shared_ptr<terminal::Slot> slot = std::make_shared<terminal::Slot>();
    Screen screen;

    Shell() {
        terminal::SpawnContext context;
        context.ptys = platform::pty::make_linux_pty_system();
        context.environment = platform::process::Environment::from_process();
        context.environment.set("PS1", "$ ");
        context.emit = [this](std::string_view payload) { screen.receive(payload); };
        rt.block_on(terminal::terminal_spawn(slot, std::move(context)));
        type("stty -ixon\r");
        settle();
    }
    ~Shell() {
        rt.block_on(terminal::terminal_kill(slot));
        rt.shutdown(std::chrono::seconds(5));
    }
    void type(std::string_view text) {
        rt.block_on(terminal::terminal_write(slot, std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // Waits until the shell has shown its prompt after an empty command.
    void settle() {
        screen.clear();
        type("echo S$((1+1))S\r");
        screen.wait_for("S2S");
    }
};

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
}

void BM_KeystrokeEcho(benchmark::State& state) {
    Shell shell;
    std::vector<double> us;
    int typed = 0;
    for (auto _ : state) {
        if (++typed % 64 == 0) {
            state.PauseTiming();
            shell.type("\x15");  // the line so far, erased
            shell.settle();
            state.ResumeTiming();
        }
        shell.screen.clear();
        const auto start = Clock::now();
        shell.type("x");
        if (!shell.screen.wait_for("x")) state.SkipWithError("no echo");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, us);
}

void BM_OutputThroughput(benchmark::State& state) {
    Shell shell;
    const std::string command = "head -c " + std::to_string(state.range(0)) + " /dev/zero; echo E$((1+1))D\r";
    std::uint64_t total = 0;
    for (auto _ : state) {
        shell.screen.clear();
        const auto before = shell.screen.received();
        shell.type(command);
        if (!shell.screen.wait_for("E2D")) state.SkipWithError("the output did not end");
        total += shell.screen.received() - before;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

}  // namespace

BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_OutputThroughput)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
