/*
 * Runs the four memory tools by name with JSON arguments, against a real folder and a scripted
 * clock. The fixture puts one MemoryStore behind an async lock and makes the tools over it; call
 * runs one on the runtime and waits for its answer. Tests then compare that answer with the store,
 * the files and the prompt. restart drops the store and loads it again, so what the checks after
 * it see comes from the files. A test must let go of the lock before it calls a tool that needs
 * it.
 */
#include "memory/tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "config/json_value.hpp"
#include "memory/store.hpp"
#include "memory_files.hpp"
#include "runtime/runtime.hpp"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kNow = 1700000000000;  // its lowest 16 bits are 0x6800

Clock::time_point at_ms(std::int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

// Answers the scripted readings in turn, then keeps answering the last one.
class ScriptedClock {
public:
    explicit ScriptedClock(std::int64_t ms) { set(ms); }
    // A script of one reading, so the clock stands still at ms until the next set or script.
    void set(std::int64_t ms) { script({ms}); }
    void script(std::vector<std::int64_t> readings) {
        std::lock_guard lock(m_);
        readings_.assign(readings.begin(), readings.end());
    }
    Clock::time_point read() {
        std::lock_guard lock(m_);
        // Needs at least one reading, so script must not be given an empty list. The last reading
        // is kept, so the queue does not run dry.
        const std::int64_t ms = readings_.front();
        if (readings_.size() > 1) readings_.pop_front();
        return at_ms(ms);
    }

private:
    std::mutex m_;
    std::deque<std::int64_t> readings_;
};

class MemoryTools : public ::testing::Test {
protected:
    void SetUp() override { start(MemoryStore{}); }

    // The tools over `store`, as start-up hands them the loaded one.
    void start(MemoryStore store) {
        // Store and tools are replaced together, since the old tools were made over the old store.
        // The callbacks look at clock and hold_saves when they run, so a test may change both
        // after start.
        memory = std::make_shared<runtime::AsyncMutex<MemoryStore>>(std::move(store));
        tools = make_memory_tools(MemoryToolContext{memory, dir.path(), [this] { return clock.read(); }, [this] {
            if (hold_saves) hold_saves();
        }});
    }
    void restart() { start(MemoryStore::load(dir.path())); }

    const Tool& tool(std::string_view name) const {
        for (const auto& t : tools) {
            if (t->name() == name) return *t;
        }
        throw std::runtime_error("no tool " + std::string(name));
    }

    ToolOutcome call(std::string_view name, const std::string& arguments) {
        // The limit turns a call stuck on the lock into a failure with its own text, so the test
        // fails instead of hanging.
        auto limited = runtime::timeout(5s, tool(name).execute(json::Value::parse(arguments)));
        auto out = rt.block_on(std::move(limited));
        if (!out) return ToolOutcome::failure("<no answer in time>");
        return *out;
    }

    // The lock lasts until the prompt is built. Calling this while the test holds the lock would
    // block for good.
    std::optional<std::string> prompt() { return build_memory_prompt(*memory->blocking_lock()); }

    // Declared first and so destroyed last: the folder outlives the tools and the runtime.
    AppDataDir dir;
    ScriptedClock clock{kNow};
    runtime::Runtime rt{runtime::Runtime::Options{2, 4, 1.0}};
    SharedMemoryStore memory;
    std::vector<std::unique_ptr<Tool>> tools;
    // Runs inside each save before its files are put in place.
    std::function<void()> hold_saves;
};

TEST_F(MemoryTools, SetCoreAnswersWithTheIdAndWritesBothFilesExactly) {
    EXPECT_EQ(call("memory_set_core", R"({"content":"用户使用 Linux"})"),
              ToolOutcome::success("Saved core memory [core_6800]. Total: 1/20"));
    EXPECT_EQ(read_bytes(dir.core()),
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": \"core_6800\",\n"
              "      \"content\": \"用户使用 Linux\",\n"
              "      \"created_at\": 1700000000000\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read_bytes(dir.extended()), kEmptyFile);
}

TEST_F(MemoryTools, TheIdComesFromOneClockReadingAndTheTimesFromTheNext) {
    // The digits 6800 come from the first reading; the second, 7 ms later, is both creation and
    // last access time.
    clock.script({kNow, kNow + 7});
    EXPECT_EQ(call("memory_save", R"({"category":"fact","title":"t","content":"c"})"),
              ToolOutcome::success("Saved extended memory [ext_6800]. Total: 1"));
    EXPECT_EQ(memory->blocking_lock()->extended.at(0), (ExtendedEntry{"ext_6800", "fact", "t", "c", kNow + 7, kNow + 7}));

    clock.script({kNow + 1, kNow + 9});
    EXPECT_EQ(call("memory_set_core", R"({"content":"x"})"),
              ToolOutcome::success("Saved core memory [core_6801]. Total: 1/20"));
    EXPECT_EQ(memory->blocking_lock()->core.at(0).created_at, kNow + 9);

    // Before 1970 both are zero.
    clock.set(-5000);
    // The time is raised to 0 before the digits are taken; the low 16 bits of -5000 itself would
    // give ec78.
    EXPECT_EQ(call("memory_set_core", R"({"content":"y"})"),
              ToolOutcome::success("Saved core memory [core_0000]. Total: 2/20"));
    EXPECT_EQ(memory->blocking_lock()->core.at(1).created_at, 0);
}

// Arguments are checked before the store is locked: the test holds the lock
// throughout and every call still answers.
TEST_F(MemoryTools, AMissingArgumentIsReportedBeforeTheStoreIsLocked) {
    struct Row {
        const char* tool;
        std::string arguments;
        std::string error;
    };
    // A value of the wrong type counts as missing, and so does any parameter when the arguments
    // are an array or a bare string. Names are case-sensitive, so "ID" is not "id". With both
    // category and title absent, category is the one named.
    const std::vector<Row> rows = {
        {"memory_set_core", R"({})", "missing 'content' parameter"},
        {"memory_set_core", R"({"content":5})", "missing 'content' parameter"},
        {"memory_set_core", R"(["content"])", "missing 'content' parameter"},
        {"memory_set_core", R"("content")", "missing 'content' parameter"},
        {"memory_save", R"({"content":"c"})", "missing 'category' parameter"},
        {"memory_save", R"({"category":null,"title":"t","content":"c"})", "missing 'category' parameter"},
        {"memory_save", R"({"category":"fact","content":"c"})", "missing 'title' parameter"},
        {"memory_save", R"({"category":"fact","title":"t","content":{}})", "missing 'content' parameter"},
        {"memory_recall", R"({"id":1})", "missing 'id' parameter"},
        {"memory_forget", R"({"ID":"core_0001"})", "missing 'id' parameter"},
    };
    // A tool that locked first would wait for this guard, and the row would get call's timeout
    // text instead of its error.
    auto held = memory->try_lock();
    ASSERT_TRUE(held);
    for (const auto& r : rows) EXPECT_EQ(call(r.tool, r.arguments), ToolOutcome::failure(r.error)) << r.arguments;
    EXPECT_FALSE(fs::exists(dir.memory()));
}

TEST_F(MemoryTools, TheTwentiethCoreEntryFitsAndTheNextIsRefused) {
    MemoryStore nineteen;
    for (int i = 0; i < 19; ++i) nineteen.core.push_back({fmt::format("core_{:04x}", i), "fact", i});
    start(std::move(nineteen));
    EXPECT_EQ(call("memory_set_core", R"({"content":"20th"})"),
              ToolOutcome::success("Saved core memory [core_6800]. Total: 20/20"));
    // The bytes after the last accepted save; the refused call must leave them unchanged.
    const std::string files = read_bytes(dir.core());
    EXPECT_EQ(call("memory_set_core", R"({"content":"21st"})"),
              ToolOutcome::failure("Core memory is full (20/20). Use memory_forget to remove an entry first."));
    EXPECT_EQ(memory->blocking_lock()->core.size(), 20u);
    EXPECT_EQ(read_bytes(dir.core()), files);
}

TEST_F(MemoryTools, MoreCoreEntriesThanTheLimitFromTheFilesAreReportedAndCanBeForgotten) {
    std::vector<CoreEntry> many;
    // Loading does not trim a long list: the refusal says 25/20, and forgetting one leaves 24,
    // still over the limit and still saved whole.
    for (int i = 0; i < 25; ++i) many.push_back({fmt::format("core_{:04x}", i), "fact", i});
    write_bytes(dir.core(), core_memory_to_str(many));
    restart();
    EXPECT_EQ(call("memory_set_core", R"({"content":"more"})"),
              ToolOutcome::failure("Core memory is full (25/20). Use memory_forget to remove an entry first."));
    EXPECT_EQ(call("memory_forget", R"({"id":"core_0003"})"), ToolOutcome::success("Deleted core memory [core_0003]"));
    restart();
    EXPECT_EQ(memory->blocking_lock()->core.size(), 24u);
}

TEST_F(MemoryTools, ANoteOfAnyCategoryIsKeptAndIndexedAsGiven) {
    EXPECT_EQ(call("memory_save", R"({"category":"misc","title":"","content":""})"),
              ToolOutcome::success("Saved extended memory [ext_6800]. Total: 1"));
    // The trailing line break in the search shows that nothing follows the empty quoted title on
    // its line.
    EXPECT_NE(prompt()->find("\n- [ext_6800] (\"misc\") \"\"\n"), std::string::npos) << *prompt();
    restart();
    EXPECT_EQ(memory->blocking_lock()->extended.at(0).category, "misc");
}

TEST_F(MemoryTools, RecallReturnsANoteAndMovesItToTheTopOfTheIndex) {
    // 1000 is 03e8 and 2000 is 07d0 in hexadecimal, which gives the ids below. The core entry gets
    // the same digits as the newer note, under its own prefix.
    clock.set(1000);
    ASSERT_TRUE(call("memory_save", R"({"category":"fact","title":"Old","content":"line 1\nline 2"})").ok());
    clock.set(2000);
    ASSERT_TRUE(call("memory_save", R"({"category":"episode","title":"New","content":"n"})").ok());
    ASSERT_TRUE(call("memory_set_core", R"({"content":"c"})").ok());  // core_07d0
    EXPECT_LT(prompt()->find("[ext_07d0]"), prompt()->find("[ext_03e8]"));

    clock.set(3000);
    EXPECT_EQ(call("memory_recall", R"({"id":"ext_03e8"})"),
              ToolOutcome::success("[ext_03e8] (fact) Old\n\nline 1\nline 2"));
    EXPECT_LT(prompt()->find("[ext_03e8]"), prompt()->find("[ext_07d0]"));
    // A recall saves too: the new access time survives the reload. Just the index order changes,
    // since the note is still first in the stored list.
    restart();
    EXPECT_EQ(memory->blocking_lock()->extended.at(0).last_accessed_at, 3000);

    // Core entries are not searched.
    EXPECT_EQ(call("memory_recall", R"({"id":"core_07d0"})"), ToolOutcome::failure("Memory [core_07d0] not found"));
}

// Ids are the time's lowest 16 bits: two notes 65,536 ms apart would share
// one, and forgetting the one would delete the other. The second draws the
// next free digits.
TEST_F(MemoryTools, TwoNotesWhoseTimesShareAnIdGetTwoAndAreForgottenApart) {
    MemoryStore held;
    held.extended = {{"ext_ffff", "fact", "z", "z", 1, 1}};
    start(std::move(held));
    EXPECT_EQ(call("memory_save", R"({"category":"fact","title":"a","content":"first"})"),
              ToolOutcome::success("Saved extended memory [ext_6800]. Total: 2"));
    // Adding 65536 leaves the lowest 16 bits at 6800, which the first note has, so the search
    // moves on to 6801.
    clock.set(kNow + 65536);
    EXPECT_EQ(call("memory_save", R"({"category":"fact","title":"b","content":"second"})"),
              ToolOutcome::success("Saved extended memory [ext_6801]. Total: 3"));
    clock.set(kNow + 0xffff - 0x6800);  // ffff is taken: the digits wrap round to 0000
    EXPECT_EQ(call("memory_save", R"({"category":"fact","title":"e","content":"e"})"),
              ToolOutcome::success("Saved extended memory [ext_0000]. Total: 4"));
    // Core ids are checked against core entries alone: these two calls take core_6800 and then
    // core_6801, though notes with both digits exist.
    clock.set(kNow + 65536);
    ASSERT_TRUE(call("memory_set_core", R"({"content":"c"})").ok());
    EXPECT_EQ(call("memory_set_core", R"({"content":"d"})"), ToolOutcome::success("Saved core memory [core_6801]. Total: 2/20"));
    EXPECT_EQ(call("memory_recall", R"({"id":"ext_6800"})"), ToolOutcome::success("[ext_6800] (fact) a\n\nfirst"));
    EXPECT_EQ(call("memory_recall", R"({"id":"ext_6801"})"), ToolOutcome::success("[ext_6801] (fact) b\n\nsecond"));
    EXPECT_EQ(call("memory_forget", R"({"id":"ext_6800"})"), ToolOutcome::success("Deleted extended memory [ext_6800]"));
    EXPECT_EQ(call("memory_recall", R"({"id":"ext_6801"})"), ToolOutcome::success("[ext_6801] (fact) b\n\nsecond"));
    restart();
    EXPECT_EQ(memory->blocking_lock()->extended.size(), 3u);
}

// The model is told a change failed: it must not have happened, or a retry
// doubles it. Whatever the tool, the store, the prompt and the files stay.
TEST_F(MemoryTools, AFailedSaveLeavesTheStoreAsItWas) {
    MemoryStore held;
    held.core = {{"core_0001", "核心", 1}};
    held.extended = {{"ext_0002", "fact", "笔记", "n", 2, 2}};
    // Recall is in the list because it changes and saves the access time.
    const std::pair<const char*, const char*> calls[] = {
        {"memory_set_core", R"({"content":"新的"})"},
        {"memory_save", R"({"category":"fact","title":"t","content":"c"})"},
        {"memory_recall", R"({"id":"ext_0002"})"},
        {"memory_forget", R"({"id":"core_0001"})"},
        {"memory_forget", R"({"id":"ext_0002"})"},
    };
    for (const auto& [name, arguments] : calls) {
        start(held);
        fs::remove_all(dir.memory());
        write_bytes(dir.memory(), "a file in the way");
        const auto prompt_before = prompt();
        const ToolOutcome failed = call(name, arguments);
        ASSERT_FALSE(failed.ok()) << name;
        EXPECT_EQ(failed.text().rfind("IO error: ", 0), 0u) << failed.text();
        EXPECT_EQ(memory->blocking_lock()->core, held.core) << name;
        EXPECT_EQ(memory->blocking_lock()->extended, held.extended) << name;
        EXPECT_EQ(prompt(), prompt_before) << name;
    }

    // core.json written, extended.json not (a folder in its place): core.json
    // is put back too.
    start(held);
    fs::remove_all(dir.memory());
    // The file starts without entries while the store holds one. After the failed save it has the
    // store's old list, not these bytes, so being put back means matching the store again.
    write_bytes(dir.core(), kEmptyFile);
    // write_bytes makes extended.json a folder with a file in it, which a file cannot replace.
    write_bytes(dir.extended() / "in-the-way", "x");
    ASSERT_FALSE(call("memory_set_core", R"({"content":"新的"})").ok());
    EXPECT_EQ(memory->blocking_lock()->core, held.core);
    EXPECT_EQ(read_bytes(dir.core()), core_memory_to_str(held.core));

    // Once the store can be written, a change goes in once.
    fs::remove_all(dir.memory());
    ASSERT_TRUE(call("memory_save", R"({"category":"fact","title":"t","content":"c"})").ok());
    restart();
    EXPECT_EQ(memory->blocking_lock()->extended.size(), 2u);
}

TEST_F(MemoryTools, ForgetTakesCoreEntriesBeforeNotesAndChangesNothingForAnUnknownId) {
    MemoryStore edited;  // the same id in both lists happens only in hand-edited files
    // Both core entries named x_1 go in one call, the entry between them stays, and the note with
    // that id is left alone.
    edited.core = {{"x_1", "a", 1}, {"core_0001", "b", 2}, {"x_1", "c", 3}};
    edited.extended = {{"x_1", "fact", "t", "n", 1, 1}};
    start(std::move(edited));
    EXPECT_EQ(call("memory_forget", R"({"id":"x_1"})"), ToolOutcome::success("Deleted core memory [x_1]"));
    EXPECT_EQ(memory->blocking_lock()->core, (std::vector<CoreEntry>{{"core_0001", "b", 2}}));
    EXPECT_EQ(memory->blocking_lock()->extended.size(), 1u);

    // With the folder gone, a save would show by making it again.
    fs::remove_all(dir.memory());
    EXPECT_EQ(call("memory_forget", R"({"id":"nope"})"), ToolOutcome::failure("Memory [nope] not found"));
    EXPECT_EQ(call("memory_recall", R"({"id":"nope"})"), ToolOutcome::failure("Memory [nope] not found"));
    EXPECT_FALSE(fs::exists(dir.memory()));  // nothing was saved
}

// The user's abort cancels a call while its files are being written: the
// lock stays with the save until it has ended, so no other change can slip
// in between. The save is held once its first file's text is written.
TEST_F(MemoryTools, ACallCancelledDuringItsSaveKeepsTheLockUntilTheSaveHasEnded) {
    // in_save tells the test that the save has reached the hook; go lets it continue.
    std::promise<void> in_save, go;
    auto going = go.get_future().share();
    std::atomic<bool> first{true};
    hold_saves = [&] {
        // Just the first pass through the hook is held. A later one returns at once, since a
        // second set_value on the same promise would throw.
        if (!first.exchange(false)) return;
        in_save.set_value();
        going.wait();
    };
    // Spawned, not run through the fixture's call, because this thread must stay free to abort it.
    // The local name hides that method from here on.
    auto call = rt.spawn(tool("memory_set_core").execute(json::Value{{"content", "late"}}));
    auto saving = in_save.get_future();
    if (saving.wait_for(10s) != std::future_status::ready) {
        // Opens the gate first, so a save that comes late does not wait on it for good.
        go.set_value();
        FAIL() << "the save never wrote its temporary file";
    }
    call.abort();
    auto ended = call.blocking_join();
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().is_cancelled());
    // The task has ended as cancelled, yet the lock is still taken, since the save is waiting at
    // the hook.
    EXPECT_FALSE(memory->try_lock().has_value());

    go.set_value();
    // Tries about once a millisecond, because the save ends in its own time after go. A guard it
    // gets is released on return.
    auto free_within = [&](int ms) {
        for (int i = 0; i < ms; ++i, std::this_thread::sleep_for(1ms)) {
            if (auto guard = memory->try_lock()) return true;
        }
        return false;
    };
    ASSERT_TRUE(free_within(5000));
    // The store holds the change exactly when its save went through (a save
    // that failed puts the lists back).
    const bool saved = read_bytes(dir.core()).find("late") != std::string::npos;
    // saved is false too when core.json does not exist, since read_bytes then returns an empty
    // string.
    EXPECT_EQ(memory->blocking_lock()->core.size(), saved ? 1u : 0u);
}

TEST_F(MemoryTools, AllFourShareOneStore) {
    ASSERT_TRUE(call("memory_set_core", R"({"content":"a"})").ok());
    // An entry made by one tool is found by another, and the emptied core list stays empty through
    // the note's save and recall.
    EXPECT_EQ(call("memory_forget", R"({"id":"core_6800"})"), ToolOutcome::success("Deleted core memory [core_6800]"));
    ASSERT_TRUE(call("memory_save", R"({"category":"fact","title":"t","content":"c"})").ok());
    EXPECT_TRUE(call("memory_recall", R"({"id":"ext_6800"})").ok());
    EXPECT_TRUE(memory->blocking_lock()->core.empty());
}

}  // namespace
}  // namespace talvo::testing
