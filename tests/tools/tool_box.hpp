#pragma once
// A set of tools under test with a runtime of their own, called by name;
// and a tool's outcome shown in a failed expectation as its kind and text.

#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tools/tool.hpp"

namespace talvo {

inline void PrintTo(const ToolOutcome& outcome, std::ostream* os) {
    *os << (outcome.ok() ? "success " : "failure ") << ::testing::PrintToString(outcome.text());
}

class ToolBox {
public:
    ToolBox() = default;
    explicit ToolBox(std::vector<std::unique_ptr<Tool>> tools, double time_scale = 1.0)
        : rt_(runtime::Runtime::Options{2, 16, time_scale}) {
        add(std::move(tools));
    }

    void add(std::vector<std::unique_ptr<Tool>> tools) {
        for (auto& t : tools) tools_.emplace_back(std::move(t));
    }

    // The tool of that name; the box keeps it alive for calls spawned on it.
    std::shared_ptr<const Tool> get(std::string_view name) const {
        for (const auto& t : tools_) {
            if (t->name() == name) return t;
        }
        ADD_FAILURE() << "no tool " << name;
        return nullptr;
    }

    ToolOutcome run(std::string_view name, json::Value args = json::Value::object()) {
        auto tool = get(name);
        if (!tool) return ToolOutcome::failure("no such tool");
        return rt_.block_on(tool->execute(std::move(args)));
    }

    runtime::Runtime& runtime() { return rt_; }

private:
    runtime::Runtime rt_{runtime::Runtime::Options{2, 16, 1.0}};
    std::vector<std::shared_ptr<const Tool>> tools_;
};

}  // namespace talvo
