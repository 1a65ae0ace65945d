#pragma once
// A FakeShell with the virtual desktop on it, a scaled runtime whose
// blocking pool runs the injectors, and a thread standing in for the main
// loop.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/virtual_desktop/virtual_desktop.hpp"
#include "runtime/runtime.hpp"

namespace talvo::injection::testing {

using namespace std::chrono_literals;
using platform::shell::FakeShell;
using platform::virtual_desktop::VirtualDesktop;

class MainLoop {
public:
    explicit MainLoop(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                shell_->run_main_thread_tasks();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~MainLoop() {
        stop_ = true;
        thread_.join();
    }

private:
    std::shared_ptr<FakeShell> shell_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Desk {
    explicit Desk(double scale = 0.1) : rt(runtime::Runtime::Options{2, 8, scale}) {}
    ~Desk() {
        desk->release_probes();
        desk->release_input();
        rt.shutdown(5s);
    }

    // Runs `f` on the runtime's blocking pool and waits for its value.
    template <class F>
    auto on_pool(F f) {
        using R = std::invoke_result_t<F&>;
        auto body = [](F job) -> runtime::Task<R> {
            auto blocking = runtime::spawn_blocking(std::move(job));
            auto joined = co_await std::move(blocking);
            co_return std::move(joined).value();
        };
        return rt.block_on(body(std::move(f)));
    }

    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<VirtualDesktop> desk = std::make_shared<VirtualDesktop>(shell);
    runtime::Runtime rt;
};

}  // namespace talvo::injection::testing
