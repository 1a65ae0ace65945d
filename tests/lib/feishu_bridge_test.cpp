// End to end: the real executable in bridge mode, with a HOME of its own and
// the fake tool first on its PATH; a page's socket lists the chats, sends a
// reply and opens the Feishu window, whose own socket is then let in.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "support/fake_lark_tool.hpp"
#include "support/bridge_client.hpp"

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
using talvo::testing::FakeLarkTool;
using WsClient = talvo::test::BridgeClient;

// talvo --bridge with this environment; its start line is read at once.
class Talvo {
public:
    // Blocks until the process has printed a newline or closed its output. A failed start or an
    // unexpected line leaves port_ at 0, which the tests check before they open a socket.
    explicit Talvo(std::vector<std::string> env) {
        std::vector<char*> envp;
        // These pointers lead into the strings of `env`, which is taken by value and so lives
        // through the spawn. The child gets these entries alone, nothing of the test's own
        // environment.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = TALVO_EXECUTABLE, flag = "--bridge";
        char* argv[] = {exe.data(), flag.data(), nullptr};
        int out[2];
        // With O_CLOEXEC neither pipe end passes to the child by itself; the copy made as its
        // descriptor 1 lacks the flag. Once the parent closes out[1], an early exit of the child
        // shows up as end of file instead of a read that hangs.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // After a failed spawn the pid is unspecified. Zero makes stop() return early; kill() with
        // pid 0 would signal the test's own process group.
        if (rc != 0) {
            pid_ = 0;
            ::close(out[0]);
            return;
        }
        std::string printed;
        char buf[256];
        ssize_t n;
        // A pipe may hand over the line in pieces, so they are joined until the newline; end of
        // file or an error ends the wait as well.
        while (printed.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) {
            printed.append(buf, static_cast<std::size_t>(n));
        }
        // Kept open until stop(): with no reader left, a later print by the process would raise
        // SIGPIPE in it.
        out_ = out[0];
        static const std::regex kLine(R"(talvo bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
        std::smatch m;
        if (std::regex_match(printed, m, kLine)) {
            port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
            token_ = m[2];
        }
    }
    ~Talvo() { stop(); }

    // Ends it as Ctrl+C would; its exit status.
    int stop() {
        // A second call, such as the destructor's after a test has stopped it, answers the status
        // already recorded; -1 if nothing was ever started.
        if (pid_ == 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        if (out_ >= 0) ::close(out_);
        // An end by a signal counts as -1, so a test that expects 0 also proves that the process
        // handled SIGTERM and exited by itself.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

    std::uint16_t port() const { return port_; }
    // With the token "ab12", ipc("main") is "/ipc?window=main&token=ab12".
    std::string ipc(const std::string& window) const { return "/ipc?window=" + window + "&token=" + token_; }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    int status_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

// Sends one call and answers its reply, passing over events (kept in
// `events` when given).
json::Value call(WsClient& ws, int id, const std::string& cmd, const std::string& args,
                 std::vector<json::Value>* events = nullptr) {
    // `cmd` and `args` go in as they are, so `args` must already be JSON text. Id 1 with
    // "feishu_list_chats" and "{}" sends {"id":1,"cmd":"feishu_list_chats","args":{}}.
    ws.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    // The bound keeps a steady stream of events from holding the test forever when the reply never
    // comes.
    for (int i = 0; i < 50; ++i) {
        auto m = ws.read(std::chrono::seconds(20));
        if (!m) break;
        auto v = json::parse_value(*m);
        if (v && v->is_object() && v->contains("id") && (*v)["id"] == id) return *v;
        if (v && v->is_object() && v->contains("event") && events) events->push_back(*v);
    }
    // No reply: the socket ended, stayed silent or sent fifty other messages. The empty value
    // fails the caller's comparison.
    return json::Value();
}

// The executable's environment: its own HOME and XDG folders under `home`,
// the fake tool first on PATH.
std::vector<std::string> environment(const fs::path& home, const FakeLarkTool& tool) {
    // The log is written straight into HOME, where the tests read it. PATH ends in the system
    // folders because the terminal test's shell needs programs such as stty.
    return {"HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "NO_COLOR=1",
            "PATH=" + (home / "fake-bin").string() + ":/usr/bin:/bin",
            tool.environment_entry()};
}

TEST(FeishuEndToEnd, ThePageListsChatsSendsAReplyAndOpensTheFeishuWindowThroughTheRealExecutable) {
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change, not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "talvo-feishu-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    FakeLarkTool tool(home / "tool");
    tool.place(home / "fake-bin" / "lark-cli");
    // on_prefix fixes the leading arguments alone; whatever parameters follow them get the same
    // answer.
    tool.on_prefix({"api", "GET", "/open-apis/im/v1/chats"},
                   {{0, R"({"data":{"items":[{"chat_id":"oc_1","name":"飞书群","chat_type":"group"}]}})", "", 0}});
    tool.on_prefix({"contact", "+search-user"},
                   {{0, R"({"data":{"users":[{"p2p_chat_id":"oc_2","localized_name":"Li"}]}})", "", 0}});
    tool.on_prefix({"api", "POST", "/open-apis/im/v1/messages"}, {{0, R"({"code":0})", "", 0}});

    Talvo talvo(environment(home, tool));
    ASSERT_NE(talvo.port(), 0) << "no start line";

    WsClient main;
    ASSERT_EQ(main.open(talvo.port(), talvo.ipc("main")), 101);
    auto chats = call(main, 1, "feishu_list_chats", "{}");
    EXPECT_EQ(chats["ok"], true) << chats.dump();
    // Two tool answers make one list: oc_1 comes from the chats, oc_2 from the user search, where
    // p2p_chat_id and localized_name turn into chatId and name. Neither answer holds an unread
    // count, and it is given as 0. The comparison is on text, so key order counts too.
    EXPECT_EQ(json::to_compact(chats["value"]),
              R"([{"chatId":"oc_1","chatType":"group","name":"飞书群","unreadCount":0},)"
              R"({"chatId":"oc_2","chatType":"p2p","name":"Li","unreadCount":0}])");

    // Quotes, a backslash, a newline and command substitutions: all that a shell or careless JSON
    // quoting would alter. The text must reach the tool unchanged.
    const std::string text = "回复 \"quoted\" \\ back\nline two $(id) `id`";
    std::string args = R"({"chatId":"oc_1","text":)";
    json::append_quoted(args, text);
    auto sent = call(main, 2, "feishu_send_reply", args + "}");
    EXPECT_EQ(sent["ok"], true) << sent.dump();
    EXPECT_TRUE(sent["value"].is_null());
    const auto runs = tool.tool_runs();
    // Both checks must stop the test: back() on an empty list and index 8 of a shorter one are
    // undefined.
    ASSERT_FALSE(runs.empty());
    ASSERT_EQ(runs.back().size(), 11u);
    // The content is JSON inside a JSON string, so the text is quoted twice: a quote mark in it
    // becomes \" in expected_content and \\\" in expected_data.
    std::string expected_content = R"({"text":)";
    json::append_quoted(expected_content, text);
    expected_content += "}";
    std::string expected_data = R"({"receive_id":"oc_1","msg_type":"text","content":)";
    json::append_quoted(expected_data, expected_content);
    EXPECT_EQ(runs.back()[8], expected_data + "}");

    // The Feishu window's socket is refused until the window exists.
    WsClient early;
    EXPECT_EQ(early.open(talvo.port(), talvo.ipc("feishu")), 403);
    auto opened = call(main, 3, "feishu_open_window", "{}");
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    WsClient feishu;
    EXPECT_EQ(feishu.open(talvo.port(), talvo.ipc("feishu")), 101);
    auto from_window = call(feishu, 4, "feishu_check_cli", "{}");
    EXPECT_EQ(from_window["value"], true) << from_window.dump();

    // The process is stopped before its log is read, so nothing more can be added to it.
    EXPECT_EQ(talvo.stop(), 0);
    // The log names message texts at DEBUG: it stays the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat((home / "talvo.log").c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream log(home / "talvo.log");
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_NE(ss.str().find("feishu: run_lark_cli binary=lark-cli"), std::string::npos);
    fs::remove_all(home);
}

// A process another one started, known by its pid and start time, so a pid
// taken again by a later process is not mistaken for it.
class Process {
public:
    // Build it while the process still runs: the start time read here is what later looks are
    // compared with.
    explicit Process(pid_t pid) : pid_(pid), started_(start_time()) {}

    // Gone, or only waiting to be reaped.
    bool ended() const {
        // One reading serves all the tests, so they speak of the same moment. A process that is
        // gone has no file and hence no fields; the size check comes first to guard the indexes. Z
        // is a zombie, X a dead process.
        const auto now = stat_fields();
        return now.size() < 20 || now[0] == "Z" || now[0] == "X" || now[19] != started_;
    }

    // Whether it ends by then: a killed process still has to be scheduled
    // to die.
    bool ends_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!ended() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Looks once more after the deadline, so an end during the last sleep still counts.
        return ended();
    }

private:
    // The fields of /proc/<pid>/stat after the command's name: the state
    // first, the start time twentieth.
    std::vector<std::string> stat_fields() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        // The name stands in parentheses and may itself hold spaces and parentheses, so the last
        // one is sought: "42 (a) b) S 1" leaves "S" and "1".
        const auto name_end = line.rfind(')');
        std::vector<std::string> fields;
        if (name_end == std::string::npos) return fields;
        std::istringstream rest(line.substr(name_end + 1));
        for (std::string f; rest >> f;) fields.push_back(f);
        return fields;
    }
    std::string start_time() const {
        const auto fields = stat_fields();
        // Kept as text, since it is compared for equality and nothing else.
        return fields.size() < 20 ? std::string() : fields[19];
    }

    // Must stay declared before started_: members are initialised in this order, and start_time()
    // reads pid_.
    pid_t pid_;
    std::string started_;
};

// The bytes of the "terminal:data" events among `events`.
std::string terminal_output(const std::vector<json::Value>& events) {
    std::string out;
    for (const auto& e : events) {
        // A payload is an array of byte values: [104,105] adds "hi". Output may be cut anywhere
        // between two events, so callers search the joined text, not single events.
        if (e["event"] != "terminal:data" || !e["payload"].is_array()) continue;
        for (const auto& b : e["payload"]) out += static_cast<char>(b.get<int>());
    }
    return out;
}

// `events` is handed to the calls as well, because terminal output can arrive while a reply is
// still awaited and would otherwise be lost.
TEST(FeishuEndToEnd, TheToolsStatusTheRefusedInstallAndTheTerminalThroughTheRealExecutable) {
    std::string tmpl = (fs::temp_directory_path() / "talvo-terminal-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    FakeLarkTool tool(home / "tool");
    tool.place(home / "fake-bin" / "lark-cli");
    // The blank in front and the newline behind are there on purpose: the status below must show
    // the version without them.
    tool.on({"--version"}, {{0, " lark-cli version 1.0.20\n", "", 0}});
    const fs::path data = home / "data";

    Talvo talvo(environment(home, tool));  // XDG_DATA_HOME is `data`
    ASSERT_NE(talvo.port(), 0) << "no start line";
    WsClient feishu_page;
    ASSERT_EQ(feishu_page.open(talvo.port(), talvo.ipc("main")), 101);

    auto status = call(feishu_page, 1, "feishu_lark_cli_status", "{}");
    EXPECT_EQ(json::to_compact(status["value"]),
              R"({"installed":true,"managed":false,"path":"lark-cli","version":"lark-cli version 1.0.20"})")
        << status.dump();

    // No verified digest of the release is on record: nothing is fetched.
    std::vector<json::Value> events;
    auto install = call(feishu_page, 2, "feishu_install_lark_cli", "{}", &events);
    EXPECT_EQ(install["ok"], false);
    EXPECT_EQ(install["error"], "Feishu error: no verified SHA-256 digest of lark-cli-1.0.26-linux-amd64.tar.gz is "
                                "on record; install refused")
        << install.dump();

    EXPECT_EQ(call(feishu_page, 3, "terminal_spawn", "{}", &events)["ok"], true);
    EXPECT_EQ(call(feishu_page, 4, "terminal_resize", R"({"cols":100,"rows":40})", &events)["ok"], true);
    // The shell has to work out each value, so the echo of the typed line cannot pass for the
    // result: it shows $((6*7)), and only the output shows 42. The closing \r is what the Enter
    // key sends.
    std::string typed =
        "echo \"size=$(stty size) tool=$(command -v lark-cli) sum=$((6*7)) shell=$$\"; echo \"$PATH\"\r";
    // The command takes bytes as numbers: "ec" becomes [101,99]. The text is plain ASCII apart
    // from the temporary folder's absence here, so no value is negative.
    std::string bytes = "[";
    for (std::size_t i = 0; i < typed.size(); ++i) bytes += (i ? "," : "") + std::to_string(int(typed[i]));
    EXPECT_EQ(call(feishu_page, 5, "terminal_write", R"({"data":)" + bytes + "]}", &events)["ok"], true);
    // stty prints rows before columns, so 100 columns and 40 rows read "40 100".
    const std::string wanted = "size=40 100 tool=" + (home / "fake-bin" / "lark-cli").string() + " sum=42";
    // Two folders are put before the inherited PATH. Neither holds the tool, the install having
    // been refused, so the shell still finds the one in fake-bin.
    const std::string path_start = (data / "com.talvo.app" / "bin").string() + ":" + (home / ".local" / "bin").string() +
                                   ":" + (home / "fake-bin").string();
    // A read that times out ends the socket: wait long, the output keeps coming.
    while (terminal_output(events).find(path_start) == std::string::npos) {
        // The loop waits for the second echo, and by then the first has been printed too. Replies
        // are passed over; a socket that ends leaves the checks below to fail with the output so
        // far.
        auto m = feishu_page.read(std::chrono::seconds(20));
        if (!m) break;
        if (auto v = json::parse_value(*m); v && v->is_object() && v->contains("event")) events.push_back(*v);
    }
    const std::string out = terminal_output(events);
    EXPECT_NE(out.find(wanted), std::string::npos) << out;
    EXPECT_NE(out.find(path_start), std::string::npos) << out;
    std::smatch shell_pid;
    // Digits are required after "shell=", so the typed line's own "shell=$$" does not match.
    ASSERT_TRUE(std::regex_search(out, shell_pid, std::regex(R"(shell=(\d+))"))) << out;
    const Process shell(static_cast<pid_t>(std::stoi(shell_pid[1])));
    ASSERT_FALSE(shell.ended()) << "the shell ended before talvo was quit";

    // Quitting with the shell still open ends it and does not wait on it:
    // nothing was left on the blocking pool at exit.
    EXPECT_EQ(talvo.stop(), 0);
    EXPECT_TRUE(shell.ends_within(std::chrono::seconds(20)));
    std::ifstream log(home / "talvo.log");
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_EQ(ss.str().find("Blocking work still running at exit"), std::string::npos);
    EXPECT_NE(ss.str().find("terminal: augmented PATH extra=["), std::string::npos);
    fs::remove_all(home);
}

// Three chats tell the cases apart: in oc_new someone else wrote last, in oc_mine the user did,
// and oc_stale has been quiet for three days. Only the first may be listed.
TEST(FeishuEndToEnd, TheInboxListsAChatAwaitingAnAnswerAndTheWatcherStartsAndStopsThroughTheRealExecutable) {
    std::string tmpl = (fs::temp_directory_path() / "talvo-feishu-XXXXXX").string();
    const fs::path home = ::mkdtemp(tmpl.data());
    // Message times are milliseconds since the epoch. They are counted back from the real clock
    // because the executable judges their age by its own.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The id doubles as the message's text, and the time is a string. The content is again JSON in
    // a string, hence the escaped quotes: "n2" yields {"text":"n2"}.
    auto message = [&](const std::string& id, const std::string& sender, std::int64_t at) {
        return R"({"message_id":")" + id + R"(","sender":{"id":")" + sender +
               R"(","sender_type":"user"},"create_time":")" + std::to_string(at) +
               R"(","msg_type":"text","body":{"content":"{\"text\":\")" + id + R"(\"}"}})";
    };
    FakeLarkTool tool(home / "tool");
    tool.place(home / "fake-bin" / "lark-cli");
    tool.on_prefix({"api", "GET", "/open-apis/im/v1/chats"},
                   {{0,
                     R"({"data":{"items":[{"chat_id":"oc_new","name":"新","chat_type":"group"},)"
                     R"({"chat_id":"oc_mine","name":"我的","chat_type":"group"},)"
                     R"({"chat_id":"oc_stale","name":"旧","chat_type":"group"}]}})",
                     "", 0}});
    tool.on_prefix({"contact", "+search-user"}, {{0, R"({"data":{"users":[]}})", "", 0}});
    // Here the arguments are given in full, so each chat gets messages of its own. A change to the
    // query, even to the order of its keys, has to be made here as well.
    auto reads = [&](const std::string& chat, const std::string& items) {
        tool.on({"api", "GET", "/open-apis/im/v1/messages", "--as", "user", "--params",
                 R"({"container_id_type":"chat","container_id":")" + chat +
                     R"(","sort_type":"ByCreateTimeDesc","page_size":20})",
                 "--format", "json"},
                {{0, R"({"data":{"items":[)" + items + "]}}", "", 0}});
    };
    // Newest first, as the query's sort order asks: ou_li wrote one minute ago, ou_me two minutes
    // ago.
    reads("oc_new", message("n2", "ou_li", now - 60'000) + "," + message("n1", "ou_me", now - 120'000));
    reads("oc_mine", message("m1", "ou_me", now - 1000));
    // 259,200,000 ms back: another person wrote last here too, so age is what keeps this chat out.
    reads("oc_stale", message("s1", "ou_li", now - 3LL * 24 * 3600 * 1000));
    tool.on_prefix({"api", "GET", "/open-apis/contact/v3/users/ou_li"}, {{0, R"({"data":{"user":{"name":"李"}}})", "", 0}});
    tool.on_prefix({"api", "GET", "/open-apis/contact/v3/users/ou_me"}, {{0, R"({"data":{"user":{"name":"我"}}})", "", 0}});

    Talvo talvo(environment(home, tool));
    ASSERT_NE(talvo.port(), 0) << "no start line";
    WsClient main;
    ASSERT_EQ(main.open(talvo.port(), talvo.ipc("main")), 101);

    // userOpenId says which sender is the user; without it, oc_new and oc_mine could not be told
    // apart.
    auto inbox = call(main, 1, "feishu_fetch_inbox", R"({"userOpenId":"ou_me"})");
    ASSERT_EQ(inbox["ok"], true) << inbox.dump();
    const auto& chats = inbox["value"];
    ASSERT_TRUE(chats.is_array()) << inbox.dump();
    ASSERT_EQ(chats.size(), 1u) << inbox.dump();
    EXPECT_EQ(chats[0]["chatId"], "oc_new");
    EXPECT_EQ(chats[0]["chatName"], "新");
    EXPECT_EQ(chats[0]["draft"], "");
    // The user's own earlier message comes along, newest still first. The messages carry ids
    // alone; the names come from the two contact answers.
    ASSERT_EQ(chats[0]["messages"].size(), 2u);
    EXPECT_EQ(chats[0]["messages"][0]["senderName"], "李");
    EXPECT_EQ(chats[0]["messages"][1]["senderName"], "我");

    auto started = call(main, 2, "feishu_start_watcher", "{}");
    EXPECT_EQ(started["ok"], true) << started.dump();
    // The reply is null whatever the watcher does, so the log line checked after the exit is what
    // shows that the start was carried out.
    EXPECT_TRUE(started["value"].is_null());
    auto stopped = call(main, 3, "feishu_stop_watcher", "{}");
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_TRUE(stopped["value"].is_null());

    EXPECT_EQ(talvo.stop(), 0);
    std::ifstream log(home / "talvo.log");
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_NE(ss.str().find("feishu: starting lark-event watcher"), std::string::npos);
    fs::remove_all(home);
}

}  // namespace
}  // namespace talvo::lib
