#pragma once
// Scripted tools for the executor's tests, and what they saw. Each tool
// writes into a Probe shared with the test: the runs in order, how many
// executions started, finished and ended (an execution that was cancelled
// ends without finishing).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/json_value.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"
#include "tools/declarations.hpp"
#include "tools/tool.hpp"

namespace talvo::testing {

using namespace std::chrono_literals;

struct Probe {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> runs;  // "name args", in start order
    int started = 0;
    int finished = 0;
    int ended = 0;

    void change(const std::function<void(Probe&)>& fn) {
        {
            std::lock_guard lock(m);
            fn(*this);
        }
        cv.notify_all();
    }
    // Waits (for real, at most `limit`) until `pred` holds.
    bool wait_until(const std::function<bool(const Probe&)>& pred, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return pred(*this); });
    }
    std::vector<std::string> seen_runs() const {
        std::lock_guard lock(m);
        return runs;
    }
    int count(int Probe::*field) const {
        std::lock_guard lock(m);
        return this->*field;
    }
};

// Marks the end of an execution when its frame goes, finished or cancelled.
struct EndMark {
    std::shared_ptr<Probe> probe;
    ~EndMark() {
        probe->change([](Probe& p) { ++p.ended; });
    }
};

// What a scripted tool does once it has recorded its run.
enum class Behaviour {
    Echo,       // answers "{name} ran with {args}"
    Fail,       // answers the failure text
    Throw,      // throws the failure text
    Sleep,      // sleeps `delay` (scaled by the runtime), then echoes
    Stubborn,   // waits on the blocking pool until the test opens the gate
};

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

class ScriptedTool final : public Tool {
public:
    struct Script {
        std::string name;
        Behaviour behaviour = Behaviour::Echo;
        bool confirm = false;
        std::string failure = "disk full";
        runtime::Duration delay = 1h;
        std::shared_ptr<Gate> gate;

        Script confirmed() const {
            Script s = *this;
            s.confirm = true;
            return s;
        }
        Script sleeping(runtime::Duration d) const {
            Script s = *this;
            s.behaviour = Behaviour::Sleep;
            s.delay = d;
            return s;
        }
        Script failing(Behaviour how, std::string text) const {
            Script s = *this;
            s.behaviour = how;
            s.failure = std::move(text);
            return s;
        }
        Script blocked_by(std::shared_ptr<Gate> g) const {
            Script s = *this;
            s.behaviour = Behaviour::Stubborn;
            s.gate = std::move(g);
            return s;
        }
    };

    ScriptedTool(Script script, std::shared_ptr<Probe> probe) : s_(std::move(script)), probe_(std::move(probe)) {}

    std::string_view name() const override { return s_.name; }
    std::string_view description() const override { return "a scripted tool"; }
    // A tool named after a built-in one takes that one's arguments.
    json::Value parameters() const override {
        for (const ToolDeclaration& d : builtin_tool_declarations()) {
            if (d.name == s_.name) return d.parameters();
        }
        return json::Value{{"type", "object"}, {"properties", json::Value::object()}};
    }
    bool requires_confirmation() const override { return s_.confirm; }

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        EndMark end{probe_};
        const std::string seen = s_.name + " " + json::to_compact(args);
        probe_->change([&](Probe& p) {
            p.runs.push_back(seen);
            ++p.started;
        });
        std::string echoed = s_.name + " ran with " + json::to_compact(args);
        switch (s_.behaviour) {
            case Behaviour::Echo: break;
            case Behaviour::Fail: co_return ToolOutcome::failure(s_.failure);
            case Behaviour::Throw: throw std::runtime_error(s_.failure);
            case Behaviour::Sleep: co_await runtime::sleep(s_.delay); break;
            case Behaviour::Stubborn: {
                auto gate = s_.gate;
                std::function<void()> wait = [gate] { gate->pass(); };
                (void)co_await runtime::spawn_blocking(std::move(wait));
                break;
            }
        }
        probe_->change([](Probe& p) { ++p.finished; });
        co_return ToolOutcome::success(std::move(echoed));
    }

private:
    Script s_;
    std::shared_ptr<Probe> probe_;
};

// An echoing tool of this name; the Script's members change it.
inline ScriptedTool::Script tool(std::string name) {
    ScriptedTool::Script s;
    s.name = std::move(name);
    return s;
}

inline std::shared_ptr<const ToolRegistry> registry_of(const std::vector<ScriptedTool::Script>& scripts,
                                                       const std::shared_ptr<Probe>& probe) {
    auto r = std::make_shared<ToolRegistry>();
    for (const auto& s : scripts) r->register_tool(std::make_unique<ScriptedTool>(s, probe));
    return r;
}

inline ToolCall call(std::string id, std::string name, std::string arguments) {
    ToolCall c;
    c.id = std::move(id);
    c.function.name = std::move(name);
    c.function.arguments = std::move(arguments);
    return c;
}

// The shell's events as "event payload" lines.
inline std::vector<std::string> events(const platform::shell::FakeShell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.emits()) out.push_back(e.event + " " + e.payload);
    return out;
}

// How many times the shell has sent `event`.
inline std::size_t count_events(const platform::shell::FakeShell& shell, const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : shell.emits()) n += e.event == event ? 1 : 0;
    return n;
}

// Waits (for real) until the shell has sent `event` `count` times in all.
inline bool wait_for_events(const platform::shell::FakeShell& shell, const std::string& event, std::size_t count,
                            std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count_events(shell, event) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits (for real) until the shell has sent `event`; its payload, or empty.
inline std::string wait_for_event(const platform::shell::FakeShell& shell, const std::string& event,
                                  std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : shell.emits()) {
            if (e.event == event) return e.payload;
        }
        std::this_thread::sleep_for(1ms);
    }
    return {};
}

// The request id of every "tool:confirm_request" sent so far, in order.
inline std::vector<std::string> request_ids(const platform::shell::FakeShell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.emits()) {
        if (e.event != "tool:confirm_request") continue;
        auto payload = json::parse_value(e.payload);
        out.push_back(payload && payload->is_object() ? payload->value("request_id", "") : "");
    }
    return out;
}

// Waits (for real) for the `n`th card (counted from 1); its request id, or
// empty when it never came.
inline std::string wait_for_request(const platform::shell::FakeShell& shell, std::size_t n) {
    if (!wait_for_events(shell, "tool:confirm_request", n)) return {};
    return request_ids(shell).at(n - 1);
}

}  // namespace talvo::testing
