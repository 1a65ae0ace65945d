// A command's round trip through the browser bridge: one WebSocket client on
// loopback sends a call, the handler answers at once on the main thread, the
// answer comes back. Reports the median and the 95th percentile per call.
#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "platform/shell/bridge_shell.hpp"

namespace {

using namespace talvo::platform::shell;
namespace asio = boost::asio;
namespace beast = boost::beast;

void BM_BridgeNoOpCommandRoundTrip(benchmark::State& state) {
    std::string line;
    BridgeOptions options;
    options.announce = [&](const std::string& l) { line = l; };
    options.exit_on_signals = false;
    auto builder = make_bridge_builder(std::move(options));
    builder->on_command([](CommandCall call) {
        call.respond(true, "null");
        return true;
    });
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
    std::regex_match(line, m, std::regex(R"(talvo bridge: http://127\.0\.0\.1:(\d+)/\?token=(\w+))"));
    const auto port = static_cast<unsigned short>(std::stoi(m[1]));
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1:" + std::string(m[1]), "/ipc?window=main&token=" + std::string(m[2]));
    ws.text(true);

    const std::string call = R"({"id":1,"cmd":"app_is_ready","args":{}})";
    beast::flat_buffer buffer;
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ws.write(asio::buffer(call));
        ws.read(buffer);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        buffer.clear();
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p95_us"] = at(0.95);
    state.counters["p99_us"] = at(0.99);

    ws.close(beast::websocket::close_code::normal);
    shell->exit(0);
    main_thread.join();
}
BENCHMARK(BM_BridgeNoOpCommandRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
