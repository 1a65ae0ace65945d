#include "clipboard_history/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using platform::shell::FakeShell;
using Entries = ClipboardHistory::Entries;

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// ---- The prompt section --------------------------------------------------------

TEST(ClipboardContextSection, IsTheHeaderAndOneLinePerEntryNewestFirstWithoutAFinalLineFeed) {
    const std::string header =
        "## 剪贴板上下文（参考）\n以下是用户最近复制的内容，可能包含即将出现的专有名词或术语，优先参考：\n";
    struct Row {
        const char* name;
        Entries entries;
        std::optional<std::string> section;
    };
    const std::vector<Row> rows = {
        {"empty history: no section", {}, std::nullopt},
        {"one entry", {"Kubernetes"}, header + "- Kubernetes"},
        {"two entries", {"新的", "old one"}, header + "- 新的\n- old one"},
    };
    for (const auto& r : rows) EXPECT_EQ(clipboard_context_section(r.entries), r.section) << r.name;
}

// ---- The watcher ---------------------------------------------------------------

// What the clipboard holds at one poll: a text (secret or not), or nothing.
struct Copy {
    std::optional<std::string> text;
    bool secret = false;
};

class Watcher {
public:
    Watcher() {
        ClipboardReader read = [shell = shell_] { return shell->read_clipboard(); };
        rt_.spawn(watch_clipboard(std::move(read), history_));
    }

    // Puts `copy` on the clipboard and waits until a whole poll has seen it:
    // the poll after the next one begins only once that one has ended.
    void copy(const Copy& c) {
        shell_->set_clipboard(c.text, c.secret);
        const std::size_t reads = read_count();
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (read_count() < reads + 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    Entries entries() { return *history_->entries.blocking_lock(); }

private:
    std::size_t read_count() const {
        std::size_t n = 0;
        for (const auto& call : shell_->calls()) n += call == "clipboard read" ? 1 : 0;
        return n;
    }

    // Two seconds between polls become 10 ms.
    runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2, .time_scale = 0.005}};
    std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
    std::shared_ptr<ClipboardHistory> history_ = new_clipboard_history();
};

TEST(WatchClipboard, KeepsTheLastFiveTrimmedUniqueShortTextsNewestFirst) {
    const std::string zh200 = repeat("中", 200);
    const std::string zh201 = repeat("中", 201);
    struct Row {
        const char* name;
        std::vector<Copy> copies;
        Entries expected;
    };
    const std::vector<Row> rows = {
        {"white space is trimmed", {{"  foo \n"}}, {"foo"}},
        {"a repeat is one entry", {{"A"}, {"A"}}, {"A"}},
        {"a listed text is not moved to the front", {{"A"}, {"B"}, {"A"}}, {"B", "A"}},
        {"six texts keep the last five",
         {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}},
         {"6", "5", "4", "3", "2"}},
        {"200 characters are kept, not bytes", {{zh200}}, {zh200}},
        {"201 characters are skipped", {{"x"}, {zh201}}, {"x"}},
        {"an image or an empty clipboard changes nothing", {{"x"}, {std::nullopt}, {""}, {" \n\t"}}, {"x"}},
        {"content marked secret is never kept", {{"x"}, {"hunter2", true}}, {"x"}},
        {"a secret copy is no accepted text: the same text copied openly is kept",
         {{"x"}, {"p", true}, {"p"}},
         {"p", "x"}},
        {"a text accepted again after another one is still not moved", {{"A"}, {"B"}, {"A"}, {"B"}}, {"B", "A"}},
    };
    for (const auto& r : rows) {
        Watcher w;
        for (const auto& c : r.copies) w.copy(c);
        EXPECT_EQ(w.entries(), r.expected) << r.name;
    }
}

TEST(WatchClipboard, NeverLogsWhatWasCopied) {
    log::ScopedCapture capture;
    {
        Watcher w;
        w.copy({"a private note"});
        w.copy({"hunter2", true});
        ASSERT_EQ(w.entries(), Entries{"a private note"});
    }
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("private note"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
    }
}

TEST(WatchClipboard, FirstReadsOneIntervalAfterItsStart) {
    auto shell = std::make_shared<FakeShell>();
    shell->set_clipboard("early");
    // 2 s become 200 ms here: well past the checks below.
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .time_scale = 0.1}};
    auto history = new_clipboard_history();
    ClipboardReader read = [shell] { return shell->read_clipboard(); };
    rt.spawn(watch_clipboard(std::move(read), history));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shell->calls().empty());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (history->entries.blocking_lock()->empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(*history->entries.blocking_lock(), Entries{"early"});
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// Where the shell counts the clipboard's owner changes, a poll reads only
// after a change: an idle clipboard costs the main thread nothing.
TEST(WatchClipboard, ReadsOnlyAfterTheOwnerChanged) {
    auto shell = std::make_shared<FakeShell>();
    shell->count_owner_changes();
    shell->set_clipboard("A");
    std::atomic<int> polls{0};
    ClipboardChanges changes = [shell, &polls] {
        ++polls;
        return shell->clipboard_owner_changes();
    };
    auto reads = [&] {
        const auto calls = shell->calls();
        return std::count(calls.begin(), calls.end(), "clipboard read");
    };
    auto eventually = [](const auto& pred) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return pred();
    };
    auto history = new_clipboard_history();
    // Two seconds between polls become 10 ms.
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .time_scale = 0.005}};
    ClipboardReader read = [shell] { return shell->read_clipboard(); };
    rt.spawn(watch_clipboard(std::move(read), history, changes));
    ASSERT_TRUE(eventually([&] { return *history->entries.blocking_lock() == Entries{"A"}; }));
    const int after_first = polls.load();
    ASSERT_TRUE(eventually([&] { return polls.load() >= after_first + 10; }));
    EXPECT_EQ(reads(), 1);
    shell->set_clipboard("B");
    ASSERT_TRUE(eventually([&] { return *history->entries.blocking_lock() == (Entries{"B", "A"}); }));
    EXPECT_EQ(reads(), 2);
}

}  // namespace
}  // namespace talvo
