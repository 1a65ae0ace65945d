/*
 * Checks a tool registry through scripted tools: lookup by name, the list of definitions, a
 * definition's JSON text, and the refusal of a repeated name. The lookup, listing and death tests
 * each build a fresh three-tool registry, so no state passes between them. The JSON test needs no
 * registry and asks a tool for its definition directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/json_codec.hpp"
#include "fake_tools.hpp"
#include "tools/tool.hpp"

namespace talvo::testing {
namespace {

std::shared_ptr<ToolRegistry> three_tools() {
    auto probe = std::make_shared<Probe>();
    auto r = std::make_shared<ToolRegistry>();
    // Registered in reverse alphabetical order, so a listing that merely kept insertion order
    // would fail the sorting test.
    for (const char* name : {"write_file", "read_file", "list_directory"}) {
        r->register_tool(std::make_unique<ScriptedTool>(tool(name), probe));
    }
    return r;
}

TEST(ToolRegistry, FindsAToolOnlyByItsExactName) {
    auto r = three_tools();
    // Must be an ASSERT: the next line dereferences the result.
    ASSERT_NE(r->get("read_file"), nullptr);
    EXPECT_EQ(r->get("read_file")->name(), "read_file");
    // Near misses: changed case, a blank at either end, nothing, and a mere prefix.
    for (const char* other : {"READ_FILE", "Read_file", " read_file", "read_file ", "", "read"}) {
        EXPECT_EQ(r->get(other), nullptr) << '"' << other << '"';
    }
}

TEST(ToolRegistry, GivesOneDefinitionPerToolSortedByName) {
    auto defs = three_tools()->definitions();
    std::vector<std::string> names;
    for (const auto& d : defs) {
        EXPECT_EQ(d.type, "function");
        names.push_back(d.function.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"list_directory", "read_file", "write_file"}));
    EXPECT_TRUE(ToolRegistry().definitions().empty());
}

// The definition goes on the wire with its keys in declaration order, the
// schema inside in sorted order.
TEST(ToolRegistry, ADefinitionIsWrittenTypeFirstThenNameDescriptionAndSchema) {
    auto probe = std::make_shared<Probe>();
    ScriptedTool clipboard(tool("get_clipboard"), probe);
    EXPECT_EQ(json::to_text(clipboard.definition()),
              R"({"type":"function","function":{"name":"get_clipboard","description":"a scripted tool",)"
              R"("parameters":{"properties":{},"type":"object"}}})");
}

TEST(ToolRegistryDeathTest, RegisteringANameTwiceEndsTheProgram) {
    auto r = three_tools();
    auto probe = std::make_shared<Probe>();
    // The statement runs in a child process, whose standard error must match this pattern.
    EXPECT_DEATH(r->register_tool(std::make_unique<ScriptedTool>(tool("read_file"), probe)),
                 "duplicate tool registration: read_file");
}

}  // namespace
}  // namespace talvo::testing
