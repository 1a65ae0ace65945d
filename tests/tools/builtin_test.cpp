// The sixteen built-in tools as the model sees them, checked against
// definitions written out by hand, and the registry they are put into.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/json_codec.hpp"
#include "memory/store.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/register.hpp"
#include "tools/declarations.hpp"
#include "tools/summary.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// One compact definition per line, in registration order.
std::vector<std::string> expected_definitions() {
    // Binary mode keeps the bytes as they are in the file, since the definitions are compared byte
    // for byte. A file that cannot be opened gives an empty list, which the size check in the test
    // reports.
    std::ifstream in(std::string(TALVO_TOOLS_FIXTURES) + "/builtin_definitions.jsonl", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every test gets a new temporary folder, an empty memory store and a registry filled from them.
// The last facility passed is left empty, which is why the tools that need the machine or the web
// have nothing to work with here.
class BuiltinTools : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so it needs a string of its own
        // that it may change.
        std::string tmpl = (fs::temp_directory_path() / "talvo-tools-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        memory = std::make_shared<runtime::AsyncMutex<MemoryStore>>();
        // The application's folder is one the file tools keep to themselves.
        register_builtin_tools(registry, ToolFacilities{memory, dir / "app", system_memory_clock(), {}});
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    SharedMemoryStore memory;
    ToolRegistry registry;
};

TEST_F(BuiltinTools, EachDefinitionIsWrittenByteForByteAsDeclared) {
    const auto expected = expected_definitions();
    const auto declared = builtin_tool_declarations();
    // These stop the test at once, because the loop below indexes expected by the position in
    // declared.
    ASSERT_EQ(expected.size(), 16u);
    ASSERT_EQ(declared.size(), expected.size());
    for (std::size_t i = 0; i < declared.size(); ++i) {
        // The definition is taken from the registered tool, looked up by name, so this covers the
        // way from declaration to registry as well. The number in the message is the line of the
        // fixture file.
        auto tool = registry.get(declared[i].name);
        ASSERT_NE(tool, nullptr) << declared[i].name;
        EXPECT_EQ(json::to_text(tool->definition()), expected[i]) << "#" << i + 1 << " " << declared[i].name;
    }
}

TEST_F(BuiltinTools, TheRegistryHoldsExactlyTheSixteenAndFourNeedConfirmation) {
    std::vector<std::string> order;
    // The order is checked on the declarations; the registry is compared below as a set, where
    // order plays no part.
    for (const auto& d : builtin_tool_declarations()) order.emplace_back(d.name);
    EXPECT_EQ(order, (std::vector<std::string>{"run_command", "list_directory", "read_file", "write_file", "move_path",
                                               "delete_path", "open_url", "open_app", "get_clipboard", "set_clipboard",
                                               "web_search", "web_fetch", "memory_set_core", "memory_save",
                                               "memory_recall", "memory_forget"}));

    std::set<std::string> names, confirmed;
    for (const auto& d : registry.definitions()) {
        names.insert(d.function.name);
        if (registry.get(d.function.name)->requires_confirmation()) confirmed.insert(d.function.name);
    }
    EXPECT_EQ(names, std::set<std::string>(order.begin(), order.end()));
    // A set would hide a name listed twice. Sixteen definitions together with sixteen different
    // names rule that out.
    EXPECT_EQ(registry.definitions().size(), 16u);
    EXPECT_EQ(confirmed, (std::set<std::string>{"write_file", "delete_path", "move_path", "run_command"}));
}

TEST_F(BuiltinTools, ToolsWhoseFacilityIsMissingSayTheyAreNotAvailable) {
    runtime::Runtime rt(runtime::Runtime::Options{1, 2, 1.0});
    // Arguments every tool would act on: a path inside the test's own folder.
    const json::Value args{{"path", (dir / "untouched").string()}, {"command", "true"}, {"url", "github"},
                           {"name", "calc"}, {"text", "x"}, {"query", "q"}};
    for (const char* name : {"run_command", "open_url", "open_app", "get_clipboard", "set_clipboard", "web_search",
                             "web_fetch"}) {
        auto tool = registry.get(name);
        ASSERT_NE(tool, nullptr) << name;
        ToolOutcome out = rt.block_on(tool->execute(args));
        EXPECT_EQ(out, ToolOutcome::failure(std::string("tool ") + name + " is not available yet in this build"));
    }
    // The file tools need nothing but the file system, and the memory tools
    // their store: they are the real ones.
    fs::create_directories(dir / "work");
    // A folder just made and still empty gets the real tool's text for no entries, which the
    // placeholder answer could not give.
    const auto list = registry.get("list_directory");
    ToolOutcome listed = rt.block_on(list->execute(json::Value{{"path", (dir / "work").string()}}));
    EXPECT_EQ(listed, ToolOutcome::success("(empty directory)"));
    // The folder is really created, and by the same user, so the refusal comes from the tool's own
    // rule about the application's folder and not from the file system. It is worded like the
    // system's permission error.
    fs::create_directories(dir / "app");
    listed = rt.block_on(list->execute(json::Value{{"path", (dir / "app").string()}}));
    EXPECT_EQ(listed, ToolOutcome::failure("cannot read directory: Permission denied (os error 13)"));
    // Nothing was put into the store, so a lookup that reaches it ends in "not found" for the id
    // asked.
    ToolOutcome out = rt.block_on(registry.get("memory_recall")->execute(json::Value{{"id", "ext_0001"}}));
    EXPECT_EQ(out, ToolOutcome::failure("Memory [ext_0001] not found"));
}

// The confirmation card's summary, fed with each tool's own argument names.
TEST_F(BuiltinTools, TheArgumentSummaryReadsEveryToolsOwnArguments) {
    // The arguments are JSON text, the form in which summarize_call takes them, and summary is the
    // exact text expected for them.
    struct Row {
        const char* tool;
        std::string arguments;
        std::string summary;
    };
    const std::vector<Row> rows = {
        {"run_command", R"({"command":"ls -la","working_dir":"/tmp"})", "/tmp $ ls -la"},
        {"list_directory", R"({"path":"/home/u"})", "/home/u"},
        {"read_file", R"({"path":"/home/u/a.txt"})", "/home/u/a.txt"},
        {"write_file", R"({"path":"/tmp/a.txt","content":"你好"})", "/tmp/a.txt (6B)\n你好"},
        {"move_path", R"({"source":"/a","destination":"/b"})", "/a \u2192 /b"},
        {"delete_path", R"({"path":"/tmp/x"})", "/tmp/x"},
        {"open_url", R"({"url":"github"})", "https://github.com"},
        {"open_app", R"({"name":"记事本"})", "记事本"},
        {"get_clipboard", R"({})", "{}"},
        {"set_clipboard", R"({"text":"it's"})", "\"it's\""},
        {"web_search", R"({"query":"天气","max_results":3})", "搜索: 天气"},
        {"web_fetch", R"({"url":"https://example.com/a"})", "https://example.com/a"},
        {"memory_set_core", R"({"content":"用户使用 Linux"})", "\"用户使用 Linux\""},
        {"memory_save", R"({"category":"fact","title":"t","content":"c"})", "\"c\""},
        {"memory_recall", R"({"id":"ext_a3f2"})", R"({"id":"ext_a3f2"})"},
        {"memory_forget", R"({"id":"core_01"})", R"({"id":"core_01"})"},
    };
    // A tool added to the declarations without a row here fails at this count.
    ASSERT_EQ(rows.size(), builtin_tool_declarations().size());
    for (const auto& r : rows) {
        // The row uses exactly the names the tool declares.
        const json::Value schema = registry.get(r.tool)->parameters();
        const json::Value arguments = json::Value::parse(r.arguments);
        std::set<std::string> declared, used;
        for (const auto& [name, _] : schema["properties"].items()) declared.insert(name);
        for (const auto& [name, _] : arguments.items()) used.insert(name);
        // Equality works both ways: a property the tool gains or loses breaks its row, even one
        // the summary leaves out, such as max_results.
        EXPECT_EQ(used, declared) << r.tool;
        EXPECT_EQ(summarize_call(r.tool, r.arguments), r.summary) << r.tool;
    }
}

}  // namespace
}  // namespace talvo
