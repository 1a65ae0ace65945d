// Finding and running the tool: the candidates in order, found anew each
// run, the failure texts (a run past its limit among them), the debug records and the sign-in status.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "feishu/cli.hpp"
#include "platform/process/fake_launcher.hpp"
#include "tool_fixture.hpp"

namespace talvo::feishu {
namespace {

using platform::process::Environment;
using platform::process::FakeLauncher;
namespace fs = std::filesystem;
using talvo::testing::FakeToolAnswer;
using testing::ToolTest;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

std::vector<std::string> messages(const log::ScopedCapture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level && r.target == "talvo_lib::feishu::cli") out.push_back(r.message);
    }
    return out;
}

// ---- Finding ------------------------------------------------------------------

TEST_F(ToolTest, TheFirstCandidateThatAnswersTheProbeIsUsedAndNamedInTheLog) {
    const fs::path prefix = dir_ / "prefix";
    struct Row {
        const char* name;
        bool managed, on_path, npm_global, npm_prefix;
        std::string expected;
        std::string info;
    } rows[] = {
        {"managed first", true, true, true, true, managed_copy().string(),
         "find_lark_cli: resolved via managed path=" + managed_copy().string()},
        {"then PATH", false, true, true, true, "lark-cli", "find_lark_cli: resolved via bare name=lark-cli"},
        {"then npm's user folder", false, false, true, true, npm_copy().string(),
         "find_lark_cli: resolved via npm path=" + npm_copy().string()},
        {"then npm's configured prefix", false, false, false, true, (prefix / "bin/lark-cli").string(),
         "find_lark_cli: resolved via npm path=" + (prefix / "bin/lark-cli").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(app_data());
        fs::remove_all(path_dir());
        fs::remove_all(home());
        fs::remove_all(prefix);
        if (row.managed) tool_.place(managed_copy());
        if (row.on_path) put_on_path();
        if (row.npm_global) tool_.place(npm_copy());
        if (row.npm_prefix) tool_.place(prefix / "bin/lark-cli");
        auto env = environment();
        env.set("npm_config_prefix", prefix.string());
        log::ScopedCapture capture;
        EXPECT_EQ(cli_with(env, app_data()).find_lark_cli(), row.expected);
        EXPECT_EQ(messages(capture, log::Level::Info), std::vector<std::string>{row.info});
    }
}

TEST_F(ToolTest, NoToolAnywhereIsNoneWithAWarningAndEveryRunSaysNotFound) {
    log::ScopedCapture capture;
    EXPECT_EQ(cli(app_data()).find_lark_cli(), std::nullopt);
    EXPECT_EQ(messages(capture, log::Level::Warn),
              std::vector<std::string>{"find_lark_cli: not found in any known location"});
    auto ran = cli(app_data()).run_lark_cli({"api"});
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().display(), "Feishu error: lark-cli not found");
    auto status = cli().auth_status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "Feishu error: lark-cli not found");
}

TEST_F(ToolTest, AToolPlacedBetweenTwoCallsServesTheSecond) {
    tool_.on({"api", "GET", "/x"}, {{0, "served", "", 0}});
    const LarkCli runner = cli(app_data());
    auto first = runner.run_lark_cli({"api", "GET", "/x"});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().detail(), "lark-cli not found");

    tool_.place(managed_copy());
    auto second = runner.run_lark_cli({"api", "GET", "/x"});
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(*second, "served");
    ASSERT_EQ(tool_.tool_runs(), (std::vector<Args>{{"api", "GET", "/x"}}));
    EXPECT_EQ(tool_.calls().back().argv0, managed_copy().string());
}

TEST_F(ToolTest, AProbeThatFailsPassesTheCandidateOver) {
    tool_.on({"--version"}, {{1, "", "broken", 0}});
    put_on_path();
    EXPECT_EQ(cli().find_lark_cli(), std::nullopt);
}

// Which locations are probed, in order, for a given environment.
TEST(FindLarkCli, TheCandidatesFollowTheEnvironmentAndAreProbedInOrder) {
    struct Row {
        const char* name;
        std::vector<std::string> env;
        std::optional<fs::path> managed_root;
        std::vector<std::string> probed;
    } rows[] = {
        {"all four", {"HOME=/h", "npm_config_prefix=/p"}, fs::path("/app"),
         {"/app/bin/lark-cli", "lark-cli", "/h/.npm-global/bin/lark-cli", "/p/bin/lark-cli"}},
        {"no managed root, no prefix", {"HOME=/h"}, std::nullopt, {"lark-cli", "/h/.npm-global/bin/lark-cli"}},
        {"HOME unset reads as empty", {}, std::nullopt, {"lark-cli", "/.npm-global/bin/lark-cli"}},
        {"HOME not UTF-8 reads as empty", {"HOME=/h\xff"}, std::nullopt, {"lark-cli", "/.npm-global/bin/lark-cli"}},
        {"an empty prefix is no prefix", {"HOME=/h", "npm_config_prefix="}, std::nullopt,
         {"lark-cli", "/h/.npm-global/bin/lark-cli"}},
        {"a prefix equal to the user folder is probed once", {"HOME=/h", "npm_config_prefix=/h/.npm-global"},
         std::nullopt, {"lark-cli", "/h/.npm-global/bin/lark-cli"}},
        {"a managed root that is not UTF-8 is skipped", {"HOME=/h"}, fs::path("/app\xff"),
         {"lark-cli", "/h/.npm-global/bin/lark-cli"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fake = std::make_shared<FakeLauncher>();
        const LarkCli cli(fake, std::make_shared<const Environment>(row.env), row.managed_root);
        EXPECT_EQ(cli.find_lark_cli(), std::nullopt);
        std::vector<Args> expected;
        for (const auto& p : row.probed) expected.push_back({p, "--version"});
        EXPECT_EQ(fake->argvs(), expected);
    }
}

TEST(FindLarkCli, NothingIsKeptBetweenRunsSoEveryRunProbesAgain) {
    auto fake = std::make_shared<FakeLauncher>();
    fake->answer({"lark-cli", "--version"}, 0, "1\n");
    fake->answer({"lark-cli", "x"}, 0, "ok");
    const LarkCli cli(fake, std::make_shared<const Environment>(), std::nullopt);
    ASSERT_TRUE(cli.run_lark_cli({"x"}).ok());
    ASSERT_TRUE(cli.run_lark_cli({"x"}).ok());
    EXPECT_EQ(fake->argvs(), (std::vector<Args>{{"lark-cli", "--version"}, {"lark-cli", "x"},
                                                {"lark-cli", "--version"}, {"lark-cli", "x"}}));
}

// ---- Running --------------------------------------------------------------

TEST_F(ToolTest, ARunAnswersStandardOutputOrTheFailureTextOfItsExit) {
    put_on_path();
    struct Row {
        const char* name;
        FakeToolAnswer answer;
        bool ok;
        std::string expected;  // the output, or the error's display text
    } rows[] = {
        {"blank standard error gives way to the output", {1, "x", " \n", 0}, false,
         "Feishu error: lark-cli(lark-cli) exit 1: x"},
        {"standard error when it holds text, untrimmed", {2, "x", " bad\n", 0}, false,
         "Feishu error: lark-cli(lark-cli) exit 2:  bad\n"},
        {"exit 0 with nothing", {0, "", "", 0}, true, ""},
        {"exit 0 output untrimmed, standard error ignored", {0, "  a\n", "warn", 0}, true, "  a\n"},
        {"invalid UTF-8 is replaced", {0, "a\xff" "b\xe4\xbd", "", 0}, true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tool_.on({"run", row.name}, {row.answer});
        auto ran = cli().run_lark_cli({"run", row.name});
        ASSERT_EQ(ran.ok(), row.ok) << (ran.ok() ? *ran : ran.error().display());
        EXPECT_EQ(row.ok ? *ran : ran.error().display(), row.expected);
    }
}

// Whether a process still runs with this argument (zombies count as ended).
bool runs_with_argument(const std::string& argument) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.compare(close + 2, 1, "Z") == 0) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(cmdline, arg, '\0')) {
            if (arg == argument) return true;
        }
    }
    return false;
}

TEST_F(ToolTest, ARunPastItsLimitEndsTheToolAndSaysSoAndASendSaysTheReplyMayNotHaveGoneOut) {
    put_on_path();
    const std::string marker = dir_.string();
    const FakeToolAnswer never_ends{0, "", "", 600'000};
    tool_.on_prefix({"api", "GET", marker}, {never_ends});
    tool_.on_prefix({"api", "POST", marker}, {never_ends});
    const LarkCliLimits limits{.probe = 15s, .send = 500ms, .read = 300ms};
    const LarkCli runner = cli_with(environment(), std::nullopt, limits);
    struct Row {
        Args args;
        std::chrono::milliseconds limit;
        std::string text;
    } rows[] = {
        {{"api", "GET", marker}, limits.read, "Feishu error: lark-cli 运行超过 0.3 秒仍未结束，已终止"},
        {{"api", "POST", marker}, limits.send,
         "Feishu error: lark-cli 发送超过 0.5 秒仍未结束，已终止：回复可能没有发出，请刷新会话确认"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[1]);
        const auto began = std::chrono::steady_clock::now();
        auto ran = runner.run_lark_cli(row.args);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error().display(), row.text);
        EXPECT_GE(took, row.limit);
        EXPECT_LT(took, row.limit + 20s) << "the run was not ended at its limit";
        EXPECT_FALSE(runs_with_argument(marker)) << "the tool outlived its run";
    }
}

TEST(RunLarkCli, AToolThatCannotStartFailsWithTheSystemsTextAndADeathBySignalShowsMinusOne) {
    auto fake = std::make_shared<FakeLauncher>();
    fake->answer({"lark-cli", "--version"}, 0, "1\n");
    fake->fail_start({"lark-cli", "a"}, "Permission denied (os error 13)");
    fake->answer({"lark-cli", "b"}, -1, "partial", "");
    const LarkCli cli(fake, std::make_shared<const Environment>(), std::nullopt);
    auto a = cli.run_lark_cli({"a"});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().display(), "Feishu error: lark-cli exec error: Permission denied (os error 13)");
    auto b = cli.run_lark_cli({"b"});
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().display(), "Feishu error: lark-cli(lark-cli) exit -1: partial");
}

TEST(RunLarkCli, TheDebugRecordsShowTheArgumentsQuotedAndEachStreamCutOnACharacterBoundary) {
    auto fake = std::make_shared<FakeLauncher>();
    fake->answer({"lark-cli", "--version"}, 0, "1\n");
    // 499 bytes, then a two-byte character that would end past byte 500.
    const std::string long_out = std::string(499, 'o') + "é" + "tail";
    fake->answer({"lark-cli", "say", "a \"b\"\n\\"}, 0, long_out, "e");
    const LarkCli cli(fake, std::make_shared<const Environment>(), std::nullopt);
    log::ScopedCapture capture;
    ASSERT_TRUE(cli.run_lark_cli({"say", "a \"b\"\n\\"}).ok());
    const auto debug = messages(capture, log::Level::Debug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], R"(feishu: run_lark_cli binary=lark-cli args=["say", "a \"b\"\n\\"])");
    EXPECT_EQ(debug[1], "feishu: lark-cli exit=0 stdout=" + std::string(499, 'o') + " stderr=e");
}

TEST(RunLarkCli, CuttingKeepsWholeCharacters) {
    EXPECT_EQ(cut_on_char_boundary("abc", 5), "abc");
    EXPECT_EQ(cut_on_char_boundary("abc", 3), "abc");
    EXPECT_EQ(cut_on_char_boundary("ab飞", 4), "ab");
    EXPECT_EQ(cut_on_char_boundary("ab飞", 5), "ab飞");
    EXPECT_EQ(cut_on_char_boundary("飞", 0), "");
}

// ---- Sign-in status ----------------------------------------------------------

TEST_F(ToolTest, AuthStatusExitingWithOneButNamingAUserIsSignedIn) {
    put_on_path();
    tool_.on({"auth", "status"}, {{1, R"({"identity":"user","userOpenId":"ou_me"})", "warn", 0}});
    auto status = cli().auth_status();
    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_EQ(*status, R"({"logged_in":true,"user_open_id":"ou_me","cli":"lark-cli","raw":)"
                       R"("{\"identity\":\"user\",\"userOpenId\":\"ou_me\"}"})");
}

TEST(AuthStatus, OnlyOneObjectWhoseIdentityIsExactlyUserSignsIn) {
    struct Row {
        const char* out;
        const char* err;
        bool logged_in;
        const char* open_id;
        const char* raw;
    } rows[] = {
        {R"( {"identity":"user","userOpenId":"ou_1"} )", "", true, "ou_1", nullptr},
        {R"({"identity":"User","userOpenId":"ou_1"})", "", false, "ou_1", nullptr},
        {R"({"identity":"bot"})", "", false, "", nullptr},
        {R"({"identity":"user","userOpenId":7})", "", true, "", nullptr},
        {R"({"identity":"user"} trailing)", "", false, "", nullptr},
        {R"([{"identity":"user"}])", "", false, "", nullptr},
        {"not json", "", false, "", nullptr},
        {" \n", R"({"identity":"user","userOpenId":"ou_2"})", true, "ou_2", R"({"identity":"user","userOpenId":"ou_2"})"},
        {"", "", false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.out);
        auto fake = std::make_shared<FakeLauncher>();
        fake->answer({"lark-cli", "--version"}, 0, "1\n");
        fake->answer({"lark-cli", "auth", "status"}, 1, row.out, row.err);
        const LarkCli cli(fake, std::make_shared<const Environment>(), std::nullopt);
        log::ScopedCapture capture;
        auto status = cli.auth_status();
        ASSERT_TRUE(status.ok()) << status.error().display();
        auto v = json::parse_value(*status);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ((*v)["logged_in"], row.logged_in);
        EXPECT_EQ((*v)["user_open_id"], row.open_id);
        EXPECT_EQ((*v)["cli"], "lark-cli");
        const std::string raw = row.raw ? row.raw : row.out;
        EXPECT_EQ((*v)["raw"], raw);
        // Exactly one debug record, the raw text quoted; no run records.
        EXPECT_EQ(messages(capture, log::Level::Debug),
                  std::vector<std::string>{"feishu: auth_status cli=lark-cli raw=" + log::debug_quoted(raw)});
    }
}

TEST(AuthStatus, AToolThatCannotStartIsAnExecError) {
    auto fake = std::make_shared<FakeLauncher>();
    fake->answer({"lark-cli", "--version"}, 0, "1\n");
    fake->fail_start({"lark-cli", "auth", "status"}, "Text file busy (os error 26)");
    const LarkCli cli(fake, std::make_shared<const Environment>(), std::nullopt);
    auto status = cli.auth_status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "Feishu error: lark-cli exec error: Text file busy (os error 26)");
}

}  // namespace
}  // namespace talvo::feishu
