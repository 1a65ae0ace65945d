// open_url and open_app against a recording opener and launcher: which
// target each input resolves to, how it is launched (always one argument),
// and the answers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/opener/fake_opener.hpp"
#include "platform/process/fake_launcher.hpp"
#include "tool_box.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/open.hpp"

namespace talvo {
namespace {

namespace process = platform::process;
using Argv = std::vector<std::string>;

const std::string kSearch = "https://www.baidu.com/s?wd=";
const std::string kSpecial = "a & b | c ; $(rm -rf x) %PATH% `id` \"q\" 'p' > out";

TEST(ResolveUrlTarget, EachValueBecomesItsAddress) {
    struct Row {
        std::string url;
        std::string target;
    } rows[] = {
        {"https://example.com/a?b=1&c=%20", "https://example.com/a?b=1&c=%20"},
        {"http://example.com", "http://example.com"},
        {"github", "https://github.com"},
        {"  github\n", "https://github.com"},
        {"GitHub", kSearch + "GitHub"},
        {"stack overflow", "https://stackoverflow.com"},
        {"百度", "https://www.baidu.com"},
        {"b站", "https://www.bilibili.com"},
        {"x", "https://x.com"},
        {"lark", "https://www.feishu.cn"},
        {"example.com", "https://example.com"},
        {"two words", kSearch + "two words"},
        {" https://example.com", "https://https://example.com"},
        {"HTTPS://example.com", "https://HTTPS://example.com"},
        {"", kSearch},
        {" \t\u3000", kSearch},
        {"天气 & 新闻", kSearch + "天气 & 新闻"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(resolve_url_target(row.url), row.target);
    }
}

TEST(ResolveAppAlias, OnlyTheListedFormsAreAliases) {
    struct Row {
        const char* name;
        const char* target;
    } rows[] = {
        {"终端", "cmd"},          {"Terminal", "cmd"},       {"Finder", "explorer"},  {"文件浏览器", "explorer"},
        {"系统设置", "ms-settings:"}, {"Settings", "ms-settings:"}, {"微信", "wechat"}, {"VS Code", "code"},
        {"textedit", "notepad"},  {"记事本", "notepad"},     {"计算器", "calc"},       {"calculator", "calc"},
        {"Notepad", "Notepad"},   {"vs code", "vs code"},    {"TERMINAL", "TERMINAL"}, {"firefox", "firefox"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolve_app_alias(row.name), row.target);
    }
}

class OpenToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        launcher_->add_program("xdg-open", "/usr/bin/xdg-open");
        launcher_->add_program("firefox", "/usr/bin/firefox");
        launcher_->add_program("gedit", "/usr/bin/gedit");
        launcher_->add_program("gnome-calculator", "/usr/bin/gnome-calculator");
        launcher_->add_program("/opt/app/run", "/opt/app/run");
        box_.add(make_open_tools(OpenToolContext{opener_, launcher_, env_}));
    }

    ToolOutcome run(std::string_view name, json::Value args) { return box_.run(name, std::move(args)); }

    // The launches: detached programs and the opener's runs, in order.
    std::vector<std::pair<bool, Argv>> launches() const {
        std::vector<std::pair<bool, Argv>> out;
        for (const auto& c : launcher_->calls()) out.emplace_back(c.detached, c.argv);
        return out;
    }

    std::shared_ptr<platform::opener::FakeOpener> opener_ = std::make_shared<platform::opener::FakeOpener>();
    std::shared_ptr<process::FakeLauncher> launcher_ = std::make_shared<process::FakeLauncher>();
    process::Environment env_{{"PATH=/usr/bin", "HOME=/home/user"}};
    ToolBox box_;
};

TEST_F(OpenToolsTest, OpenUrlHandsTheAddressToTheOpenerAsItIs) {
    EXPECT_EQ(run("open_url", json::Value{{"url", "github"}}), ToolOutcome::success("Opened URL: https://github.com"));
    const std::string special = "https://example.com/?q=" + kSpecial;
    EXPECT_EQ(run("open_url", json::Value{{"url", special}}), ToolOutcome::success("Opened URL: " + special));
    EXPECT_EQ(run("open_url", json::Value{{"url", "天气 & 新闻"}}), ToolOutcome::success("Opened URL: " + kSearch + "天气 & 新闻"));
    EXPECT_EQ(opener_->opened(), (Argv{"https://github.com", special, kSearch + "天气 & 新闻"}));
    EXPECT_TRUE(launcher_->calls().empty());

    EXPECT_EQ(run("open_url", json::Value{{"url", 5}}), ToolOutcome::failure("missing 'url' parameter"));
    EXPECT_EQ(run("open_url", json::Value::array()), ToolOutcome::failure("missing 'url' parameter"));
    opener_->fail_with("No such file or directory (os error 2)");
    EXPECT_EQ(run("open_url", json::Value{{"url", "example.com"}}),
              ToolOutcome::failure("failed to open: No such file or directory (os error 2)"));
    EXPECT_EQ(opener_->opened().size(), 4u);
}

TEST_F(OpenToolsTest, OpenAppStartsProgramsDetachedAndHandsAnythingElseToTheOpener) {
    launcher_->answer({"xdg-open", "Notepad"}, 1, "", "");
    launcher_->answer({"xdg-open", kSpecial}, 0, "", "");
    launcher_->answer({"xdg-open", "/home/user"}, 0, "", "");
    launcher_->answer({"xdg-open", "code"}, 4, "", "");
    launcher_->answer({"xdg-open", "killed"}, process::ProcessOutput{-1, "", "", 9});
    launcher_->fail_start({"/opt/app/run"}, "Exec format error (os error 8)");

    struct Row {
        const char* name;
        json::Value args;
        ToolOutcome expected;
        std::vector<std::pair<bool, Argv>> launched;
    } rows[] = {
        {"an alias, trimmed, to the desktop's editor", json::Value{{"name", "  记事本 "}},
         ToolOutcome::success("Launched app: notepad"), {{true, {"gedit"}}}},
        {"the calculator", json::Value{{"name", "计算器"}}, ToolOutcome::success("Launched app: calc"),
         {{true, {"gnome-calculator"}}}},
        {"the file manager on the home folder", json::Value{{"name", "Finder"}},
         ToolOutcome::success("Launched app: explorer"), {{false, {"xdg-open", "/home/user"}}}},
        {"a program along PATH", json::Value{{"name", "firefox"}}, ToolOutcome::success("Launched app: firefox"),
         {{true, {"firefox"}}}},
        {"not an alias, not a program: the opener's exit status", json::Value{{"name", "Notepad"}},
         ToolOutcome::failure("Failed to launch app 'Notepad' (exit code 1)"), {{false, {"xdg-open", "Notepad"}}}},
        {"an alias to a program that is not here", json::Value{{"name", "vscode"}},
         ToolOutcome::failure("Failed to launch app 'code' (exit code 4)"), {{false, {"xdg-open", "code"}}}},
        {"special characters stay one argument", json::Value{{"name", kSpecial}},
         ToolOutcome::success("Launched app: " + kSpecial), {{false, {"xdg-open", kSpecial}}}},
        {"an opener ended by a signal", json::Value{{"name", "killed"}},
         ToolOutcome::failure("Failed to launch app 'killed' (exit code 137)"), {{false, {"xdg-open", "killed"}}}},
        {"a program that cannot start", json::Value{{"name", "/opt/app/run"}},
         ToolOutcome::failure("failed to launch app: Exec format error (os error 8)"), {{true, {"/opt/app/run"}}}},
        {"no terminal on this desktop", json::Value{{"name", "终端"}},
         ToolOutcome::failure("failed to launch app: program not found"), {}},
        {"missing", json::Value{{"name", json::Value()}}, ToolOutcome::failure("missing 'name' parameter"), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        launcher_->clear_calls();
        EXPECT_EQ(run("open_app", row.args), row.expected);
        EXPECT_EQ(launches(), row.launched);
    }
    EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(OpenToolsTest, OpenAppWithoutTheDesktopOpenerSaysTheProgramIsMissing) {
    process::Environment env({"PATH=/nowhere"});
    auto bare = std::make_shared<process::FakeLauncher>();
    ToolBox box(make_open_tools(OpenToolContext{opener_, bare, env}));
    EXPECT_EQ(box.run("open_app", json::Value{{"name", "anything"}}),
              ToolOutcome::failure("failed to launch app: program not found"));
}

}  // namespace
}  // namespace talvo
