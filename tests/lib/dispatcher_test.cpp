/*
 * Checks how a named call travels through the dispatcher: the window is checked against the
 * permission list, the arguments are read in the order the command declares them, the body runs on
 * the main thread or the runtime, and one answer comes back. Most tests send calls through
 * AppHarness and compare the answer's text; kRoutes drives the tests that cover the whole command
 * table. The state is absent until manage_state() is called, so a test chooses between the two
 * conditions by when it makes that call. Tests that need bodies with a known outcome build a small
 * table of their own and hand it to the harness.
 */
#include "lib/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app_harness.hpp"
#include "lib/command_table.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;

// Every command: where it runs, whether it reads the state, and a payload
// whose arguments all read, so the call reaches its body.
struct Route {
    // Looked up in the command table exactly as written, and also used to build the expected
    // not-managed text.
    const char* name;
    CommandKind kind;
    // True when the command answers the not-managed text before manage_state(). The routing test
    // checks it in both directions, so a wrong value fails either way.
    bool reads_state;
    // Must hold every required key with a value of the right type, such as cols 80 and rows 24 for
    // terminal_resize. Otherwise the call stops at "invalid args" and the second pass of the
    // routing test fails.
    const char* payload;
};

// Short forms that keep each row of kRoutes readable.
constexpr auto S = CommandKind::Sync;
constexpr auto A = CommandKind::Async;

// A new command needs a row here and a change to both counts of 79 in the test of the table, and
// to its count of 8 if the command is Sync. A row whose kind or reads_state differs from the
// command's real behaviour fails by name.
const Route kRoutes[] = {
    {"app_exit", S, false, "{}"},
    {"app_is_ready", S, true, "{}"},
    {"get_default_polish_prompt", S, false, "{}"},
    {"hide_floating", S, false, "{}"},
    {"floating_activate", S, false, "{}"},
    {"floating_deactivate", S, false, "{}"},
    {"show_floating_noactivate", S, false, "{}"},
    {"open_privacy_settings", S, false, R"({"panel":"microphone"})"},
    {"feishu_check_cli", A, false, "{}"},
    {"feishu_list_chats", A, false, "{}"},
    {"feishu_send_reply", A, false, R"({"chatId":"c","text":"t"})"},
    {"feishu_auth_status", A, false, "{}"},
    {"feishu_search_contacts", A, false, R"({"query":"q"})"},
    {"get_config", A, true, "{}"},
    {"update_config", A, true, R"({"partial":{}})"},
    {"add_history_record", A, true, R"({"record":{"id":"1","createdAt":"t","rawText":"r","injectedText":"i"}})"},
    {"remove_history_records", A, true, R"({"ids":["1"]})"},
    {"set_history_quality", A, true, R"({"id":"1","poorQuality":true})"},
    {"get_history", A, true, R"({"offset":0,"limit":10})"},
    {"get_history_ids", A, true, "{}"},
    {"get_settings_unsaved", A, true, "{}"},
    {"export_dictionary", A, false, R"({"words":["a"]})"},
    {"dictionary_sent_counts", A, false, R"({"words":[{"id":"1","text":"a","source":"manual"}]})"},
    {"set_api_key", A, false, R"({"provider":"openai","key":"k"})"},
    {"get_api_key", A, false, R"({"provider":"openai"})"},
    {"start_session", A, true,
     R"({"config":{"mode":"toggle","enablePolish":true,"enableTranslation":false,"enableChat":false}})"},
    {"stop_session", A, true, "{}"},
    {"cancel_session", A, true, "{}"},
    {"send_chat_message", A, true, R"({"text":"hi"})"},
    {"trigger_chat_mode", A, true, "{}"},
    {"clear_chat_history", A, true, "{}"},
    {"register_hotkeys", A, true, R"({"config":{"toggle":"Alt+Space"}})"},
    {"update_hotkeys", A, true, R"({"config":{"toggle":"Alt+Space"}})"},
    {"set_shortcut_capture", A, true, R"({"capturing":false})"},
    {"inject_text", A, true, R"({"text":"hi"})"},
    {"undo_auto_dictionary", A, true, R"({"ids":["1"]})"},
    {"abort_tool_execution", A, true, "{}"},
    {"tool_confirm_response", A, true, R"({"requestId":"c1","approved":true})"},
    {"auth_login", A, true, "{}"},
    {"auth_login_feishu", A, true, "{}"},
    {"auth_logout", A, true, "{}"},
    {"auth_get_status", A, true, "{}"},
    {"auth_refresh_if_needed", A, true, "{}"},
    {"auth_feishu_available", A, true, "{}"},
    {"sync_collected_data", A, true, "{}"},
    {"export_collected_data", A, true, "{}"},
    {"get_collection_stats", A, true, "{}"},
    {"clear_collected_data", A, true, "{}"},
    {"list_audio_devices", A, true, "{}"},
    {"set_audio_device", A, true, R"({"deviceId":"d"})"},
    {"get_stt_models", A, true, "{}"},
    {"delete_stt_model", A, true, R"({"modelId":"m"})"},
    {"open_models_dir", A, false, "{}"},
    {"get_vad_status", A, true, "{}"},
    {"download_stt_model", A, true, R"({"modelId":"m"})"},
    {"cancel_stt_download", A, true, R"({"modelId":"m"})"},
    {"get_stt_downloads", A, false, "{}"},
    {"polish_text", A, true, R"({"text":"t","config":{"enable_punctuation":true,"enable_formatting":true,"enable_filler_removal":true}})"},
    {"get_app_status", A, true, "{}"},
    {"request_platform_permissions", A, false, "{}"},
    {"get_autostart", A, false, "{}"},
    {"set_autostart", A, false, R"({"enabled":false})"},
    {"get_tray_shown", A, false, "{}"},
    {"get_lost_hotkeys", A, false, "{}"},
    {"get_config_notice", A, true, "{}"},
    {"terminal_spawn", A, true, "{}"},
    {"terminal_write", A, true, R"({"data":[104,105]})"},
    {"terminal_resize", A, true, R"({"cols":80,"rows":24})"},
    {"terminal_kill", A, true, "{}"},
    {"feishu_open_window", A, false, "{}"},
    {"feishu_start_watcher", A, true, "{}"},
    {"feishu_stop_watcher", A, true, "{}"},
    {"feishu_fetch_inbox", A, true, R"({"userOpenId":"u"})"},
    {"feishu_fetch_messages", A, true, R"({"chatId":"c","limit":20})"},
    {"feishu_generate_reply", A, true,
     R"({"messages":[{"messageId":"m","chatId":"c","senderId":"s","senderName":"n","content":"x","timestamp":1,)"
     R"("chatType":"p2p"}],"userOpenId":"u"})"},
    {"feishu_lark_cli_status", A, true, "{}"},
    {"feishu_install_lark_cli", A, true, "{}"},
    {"feishu_lark_cli_install_stage", A, false, "{}"},
    {"feishu_uninstall_lark_cli", A, true, "{}"},
};

// Only the start of the real answer: a sentence about registering the state follows it. Callers
// therefore compare it as a prefix or append the rest themselves.
std::string not_managed(const std::string& command) {
    return "state not managed for field `state` on command `" + command + "`";
}

TEST(Dispatcher, TheTableHoldsExactlySeventyNineCommandsWithTheirKinds) {
    auto table = all_commands();
    // Both sizes are checked because the loop below only walks kRoutes: a command added to the
    // table without a row would pass the loop but changes the table's size.
    ASSERT_EQ(std::size(kRoutes), 79u);
    ASSERT_EQ(table->size(), 79u);
    int sync = 0;
    for (const auto& r : kRoutes) {
        auto it = table->find(r.name);
        // Must stop the test here, since the next line dereferences the iterator.
        ASSERT_NE(it, table->end()) << r.name;
        EXPECT_EQ(it->second.kind, r.kind) << r.name;
        // The comparison binds before the +=, so each Sync row adds 1 and each Async row adds 0.
        sync += r.kind == S;
    }
    EXPECT_EQ(sync, 8);
}

// Each command is reached by its name, answered once, from the main thread
// when synchronous and from a runtime thread otherwise; before the state is
// handed over, exactly the commands that read it answer the not-managed text.
TEST(Dispatcher, EveryCommandIsRoutedByNameToWhereItRuns) {
    // One harness serves both passes; the first has to finish before manage_state(), because it
    // checks how commands answer without the state.
    AppHarness h;
    // Scripts the dialog's answer as no value, before any body that might open a dialog is
    // reached.
    h.shell->answer_dialog(std::nullopt);
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.name);
        auto sent = h.call(r.name, r.payload);
        // A name the dispatcher does not know gives handled false and is a different failure from
        // a known command that never answers, so the two are checked apart. The second check also
        // guards the dereferences that follow.
        ASSERT_TRUE(sent.handled);
        ASSERT_TRUE(sent.answer);
        EXPECT_EQ(sent.answer->count, 1);
        // The test's own thread plays the main thread here, so a synchronous answer carries this
        // thread's id and a runtime answer must carry another.
        if (r.kind == S) EXPECT_EQ(sent.answer->thread, std::this_thread::get_id());
        else EXPECT_NE(sent.answer->thread, std::this_thread::get_id());
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // sentence that follows the prefix in the real answer is left out of the comparison.
        const bool refused_for_state = sent.answer->text.rfind(not_managed(r.name), 0) == 0;
        // An equality, not a one-way check: a command that reads the state must be refused, and
        // one that does not must never be refused for this reason.
        EXPECT_EQ(refused_for_state, r.reads_state) << sent.answer->text;
    }

    // The same calls again, now with the state in place. What a body answers is left open, since
    // some report their own failure; it is only required that the call got past the state and the
    // arguments.
    h.manage_state();
    for (const auto& r : kRoutes) {
        SCOPED_TRACE(r.name);
        auto a = h.answer(r.name, r.payload);
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(a.text.find("not managed"), std::string::npos) << a.text;
        EXPECT_EQ(a.text.find("invalid args"), std::string::npos) << a.text;
    }
}

// No call can make the back end hold many times its size: one larger than
// its command takes is refused before it is read, and a word list longer
// than any dictionary is refused by the command, each with its reason.
TEST(Dispatcher, ACallLargerThanItsCommandTakesIsRefusedWithItsReason) {
    AppHarness h;
    h.manage_state();
    // As long as the ordinary limit by itself, so whatever surrounds it takes the payload over.
    // With the two braces of the first case, 1048576 spaces become 1048578 bytes, the number in
    // the expected answer.
    const std::string padding(kCommandPayloadBytes, ' ');
    const struct {
        const char* command;
        std::string payload;
        std::string answer;  // "...": a prefix
    } cases[] = {
        {"get_config", "{" + padding + "}",
         "命令 get_config 的参数太大（1048578 字节，最多 1048576 字节），未执行"},
        {"set_api_key", R"({"provider":"p","key":")" + padding + R"("})", "命令 set_api_key 的参数太大..."},
        // The commands that carry a document or a word list take more.
        {"update_config", R"({"partial":{"profile":{"bio":")" + padding + R"("}}})", "{..."},
        // A chat's whole conversation is one record.
        {"add_history_record",
         R"({"record":{"id":"1","createdAt":"t","rawText":"r","injectedText":")" + padding + R"("}})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto a = h.answer(c.command, c.payload);
        // The three dots are cut off before comparing, so "{..." only asks that the answer begin
        // with "{", as the full configuration returned by update_config is not the point here.
        if (c.answer.ends_with("...")) {
            EXPECT_TRUE(a.text.starts_with(c.answer.substr(0, c.answer.size() - 3))) << a.text.substr(0, 200);
        } else {
            EXPECT_EQ(a.text, c.answer);
        }
    }

    std::string words = R"({"words":[)";
    // The bound is inclusive: 0 to 20000 makes 20001 words, one more than the command takes.
    for (int i = 0; i <= 20'000; ++i) {
        // Doubled braces print as single ones. The first placeholder is the separator, empty for i
        // = 0 and a comma afterwards, so i = 1 appends ,{"id":"1","text":"w1",...} and the array
        // stays valid JSON.
        words += fmt::format(R"({}{{"id":"{}","text":"w{}","source":"manual","frequency":0}})", i ? "," : "", i, i);
    }
    words += "]}";
    // The text is about 1.2 million bytes, more than the ordinary limit of 1048576. That the
    // answer counts words instead of bytes shows that this command takes larger payloads and that
    // its own check is the one refusing.
    const auto counted = h.answer("dictionary_sent_counts", words);
    EXPECT_FALSE(counted.ok);
    EXPECT_EQ(counted.text, "词汇太多：一次最多 20000 个，收到 20001 个");
    // The counterpart with a single word, which shows that the refusal above comes from the length
    // of the list and not from the form of its entries.
    const auto fits =
        h.answer("dictionary_sent_counts", R"({"words":[{"id":"1","text":"w","source":"manual","frequency":0}]})");
    EXPECT_EQ(fits.text, R"({"cloud":1,"polish":1})");
}

TEST(Dispatcher, ANameMatchedOnlyIgnoringCaseIsNoCommand) {
    AppHarness h;
    // Changed case, a trailing space, an empty name and a camel-case spelling: names are compared
    // exactly, without trimming or folding. Such a call is not handled at all, which differs from
    // being answered with an error.
    for (const char* name : {"App_Exit", "APP_IS_READY", "get_config ", "", "getConfig"}) {
        EXPECT_FALSE(h.call(name).handled) << name;
    }
    // "App_Exit" must not have reached app_exit, whose body would have set the exit code.
    EXPECT_FALSE(h.shell->exit_code());
}

TEST(Dispatcher, ReadinessChangesOnceWhenTheStateIsHandedOver) {
    AppHarness h;
    // The one test that compares the not-managed answer in full, including the sentence that the
    // prefix checks elsewhere leave out.
    auto before = h.answer("app_is_ready");
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.text,
              not_managed("app_is_ready") +
                  ". The application state must be registered with the shell before this command is used.");
    // Nothing else changes between the two calls, so the different answers come from handing over
    // the state alone.
    h.manage_state();
    auto after = h.answer("app_is_ready");
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.text, "true");
}

TEST(Dispatcher, CommandsWithoutTheirModuleAnswerThatTheyAreNotAvailableYet) {
    // Which commands still wait for their module changes as modules land:
    // the answer is checked on a table of its own.
    AppHarness pending({}, make_command_table({not_built("pending_command", CommandKind::Async, state(),
                                                         arg<std::string>("text"))}));
    // pending_command declares the state ahead of its text argument, so without this call the
    // answer would be the not-managed text and the one under test would not appear.
    pending.manage_state();
    auto a = pending.answer("pending_command", R"({"text":"hi"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "command pending_command is not available yet in this build");
    AppHarness h;
    h.manage_state();
    // The same text from the application's real table, for a command that takes neither state nor
    // arguments.
    auto s = h.answer("feishu_check_cli");
    EXPECT_EQ(s.text, "command feishu_check_cli is not available yet in this build");
}

// ---- Argument reading -----------------------------------------------------

struct ArgCase {
    const char* command;
    std::optional<std::string> payload;  // none: a raw byte body
    // Picks the harness that gets the call. False also proves an order: a command that reads the
    // state but answers about a key must have read the key first.
    bool with_state;
    // Compared for equality, so a change of wording in the argument reader fails the row.
    const char* expected;  // the whole answer
};

TEST(Dispatcher, ArgumentFailuresAnswerTheirExactTexts) {
    const ArgCase cases[] = {
        // A missing key, even before the state exists when it is read first.
        {"tool_confirm_response", "{}", false,
         "invalid args `requestId` for command `tool_confirm_response`: command tool_confirm_response missing required "
         "key requestId"},
        {"tool_confirm_response", R"({"requestId":"c"})", false,
         "invalid args `approved` for command `tool_confirm_response`: command tool_confirm_response missing "
         "required key approved"},
        // Out of range or of the wrong type for unsigned integers.
        {"feishu_fetch_messages", R"({"chatId":"c","limit":2.5})", true,
         "invalid args `limit` for command `feishu_fetch_messages`: invalid type: floating point `2.5`, expected u32"},
        {"feishu_fetch_messages", R"({"chatId":"c","limit":-1})", true,
         "invalid args `limit` for command `feishu_fetch_messages`: invalid value: integer `-1`, expected u32"},
        {"feishu_fetch_messages", R"({"chatId":"c","limit":4294967296})", true,
         "invalid args `limit` for command `feishu_fetch_messages`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"terminal_resize", R"({"cols":65536,"rows":1})", true,
         "invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, expected u16"},
        // 65535 passes: the next key decides.
        {"terminal_resize", R"({"cols":65535})", true,
         "invalid args `rows` for command `terminal_resize`: command terminal_resize missing required key rows"},
        {"terminal_write", R"({"data":"abc"})", true,
         "invalid args `data` for command `terminal_write`: invalid type: string \"abc\", expected a sequence"},
        {"terminal_write", R"({"data":[1,256]})", true,
         "invalid args `data` for command `terminal_write`: invalid value: integer `256`, expected u8"},
        {"set_api_key", R"({"provider":7,"key":"k"})", false,
         "invalid args `provider` for command `set_api_key`: invalid type: integer `7`, expected a string"},
        {"set_autostart", R"({"enabled":"yes"})", false,
         "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
        // A raw byte body.
        {"set_api_key", std::nullopt, false,
         "invalid args `provider` for command `set_api_key`: command set_api_key expected a value for key provider "
         "but the IPC call used a bytes payload"},
        // A payload that is no object: every required key is missing.
        {"open_privacy_settings", "[1,2]", false,
         "invalid args `panel` for command `open_privacy_settings`: command open_privacy_settings missing required "
         "key panel"},
        {"feishu_search_contacts", "42", false,
         "invalid args `query` for command `feishu_search_contacts`: command feishu_search_contacts missing "
         "required key query"},
        // A null for a required text is of the wrong type, not absent.
        {"feishu_send_reply", R"({"chatId":null,"text":"t"})", false,
         "invalid args `chatId` for command `feishu_send_reply`: invalid type: null, expected a string"},
        // Records: the reader's own description.
        {"register_hotkeys", R"({"config":"Alt+Space"})", true,
         "invalid args `config` for command `register_hotkeys`: invalid type: string \"Alt+Space\", expected struct "
         "HotkeyConfig"},
        {"start_session", R"({"config":5})", true,
         "invalid args `config` for command `start_session`: invalid type: integer `5`, expected struct "
         "SessionConfig"},
        {"feishu_generate_reply", R"({"messages":[true],"userOpenId":"u"})", true,
         "invalid args `messages` for command `feishu_generate_reply`: invalid type: boolean `true`, expected struct "
         "LarkMessage"},
        // The state is read after the payload keys here, so they decide first.
        {"feishu_fetch_inbox", "{}", false,
         "invalid args `userOpenId` for command `feishu_fetch_inbox`: command feishu_fetch_inbox missing required key "
         "userOpenId"},
        // A body's own failure text.
        {"open_privacy_settings", R"({"panel":"camera"})", false, "unknown privacy panel: camera"},
        {"open_privacy_settings", R"({"panel":"Microphone"})", false, "unknown privacy panel: Microphone"},
    };
    // Two harnesses, because a state once handed over stays for the harness's later calls. Each
    // one serves all its rows, as an argument failure leaves nothing behind that the next row
    // depends on.
    AppHarness without;
    AppHarness with;
    with.manage_state();
    for (const auto& c : cases) {
        // Many rows share a command, so the trace adds the payload; a raw byte body has none to
        // print and shows as <bytes>.
        SCOPED_TRACE(std::string(c.command) + " " + c.payload.value_or("<bytes>"));
        auto a = (c.with_state ? with : without).answer(c.command, c.payload);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.expected);
    }
}

TEST(Dispatcher, AnUnparsablePayloadFailsAtItsFirstKeyAndNotBeforeTheState) {
    AppHarness h;
    // The text breaks off where the value of provider should begin. The error is reported under
    // the first key the command reads, provider, even though the payload as a whole is what fails
    // to parse.
    auto a = h.answer("set_api_key", "{\"provider\":");
    EXPECT_FALSE(a.ok);
    // Compared as a prefix, which leaves whatever the parser adds after its message out of the
    // check.
    EXPECT_EQ(a.text.rfind("invalid args `provider` for command `set_api_key`: EOF while parsing a value", 0), 0u)
        << a.text;
    // A command without payload keys never looks at it.
    h.manage_state();
    // The state is needed for this half: get_app_status reads it, and without it the call would
    // fail for that reason and say nothing about the payload.
    EXPECT_EQ(h.answer("get_app_status", "{\"x\":").ok, true);
}

TEST(Dispatcher, AnOptionalTextIsNoneWhenAbsentOrNullAndExtraKeysAreIgnored) {
    AppHarness h;
    h.manage_state();
    for (const char* payload : {R"({"chatId":"c","limit":1})", R"({"chatId":"c","limit":1,"chatName":null})",
                                R"({"chatId":"c","limit":1,"chatName":"n","extra":[1,{"a":2}]})"}) {
        // The command has no body yet, which serves the test: its "not available" answer comes
        // only once all arguments have been read, so getting it means that the payload was
        // accepted.
        auto a = h.answer("feishu_fetch_messages", payload);
        EXPECT_EQ(a.text, "command feishu_fetch_messages is not available yet in this build") << payload;
    }
    // Optional covers an absent key and a null, not a wrong type: a number is still refused, with
    // the same wording as for a required text.
    auto wrong = h.answer("feishu_fetch_messages", R"({"chatId":"c","limit":1,"chatName":3})");
    EXPECT_EQ(wrong.text,
              "invalid args `chatName` for command `feishu_fetch_messages`: invalid type: integer `3`, expected a "
              "string");
    // Extra keys are ignored by a command with a working body too, not just by one that is still
    // waiting for its module.
    EXPECT_TRUE(h.answer("open_privacy_settings", R"({"panel":"accessibility","more":1})").ok);
}

// ---- Commands done by the dispatcher -----------------------------------------

TEST(Dispatcher, StatusCommandsAnswerTheFixedStatus) {
    AppHarness h;
    // get_app_status reads the state although its answer is fixed, so it cannot be asked before
    // this.
    h.manage_state();
    auto status = h.answer("get_app_status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.text,
              R"({"checks":[{"id":"microphone","label":"麦克风","ok":true},{"id":"accessibility","label":"辅助功能","ok":true}],"ready":true})");
    auto req = h.answer("request_platform_permissions");
    EXPECT_TRUE(req.ok);
    // A command without a result answers the JSON text null, so the front end always gets
    // something it can parse.
    EXPECT_EQ(req.text, "null");
    auto open = h.answer("open_privacy_settings", R"({"panel":"microphone"})");
    EXPECT_TRUE(open.ok);
    EXPECT_EQ(open.text, "null");
}

TEST(Dispatcher, AppExitAsksTheShellForStatusZeroFromTheMainThread) {
    AppHarness h;
    // Goes to the dispatcher directly and not through the harness's answer(), so that the test
    // itself decides when the main thread's queue runs. The fields are the command, its payload,
    // the calling window and the receiver of the answer, which is ignored here.
    auto sent = h.dispatcher->invoke({"app_exit", "{}", "main", [](bool, std::string) {}});
    // Says only that the command was accepted. The body has not run yet, as the next check shows.
    EXPECT_TRUE(sent);
    EXPECT_FALSE(h.shell->exit_code());  // queued for the main thread, not run in the caller
    h.shell->run_main_thread_tasks();
    EXPECT_EQ(h.shell->exit_code(), 0);
}

TEST(Dispatcher, ASynchronousCallThatCannotReachTheMainThreadIsAnsweredWithTheShellsError) {
    AppHarness h;
    // Makes the shell refuse to queue main-thread work, with this text as its error.
    h.shell->fail("main_thread queue", "the event loop has ended");
    // The body can never run, so the dispatcher itself has to answer; otherwise the caller would
    // wait without end. It passes on the shell's text unchanged.
    auto a = h.answer("app_exit");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "the event loop has ended");
    EXPECT_FALSE(h.shell->exit_code());
}

// ---- Permissions ------------------------------------------------------------

TEST(Dispatcher, AWindowOutsideThePermissionListIsRefusedBeforeAnythingRuns) {
    AppHarness h;
    // With the state in place, a refusal can only come from the window and not from a missing
    // state.
    h.manage_state();
    // An empty name, a different case, an unknown name and a known name with one character added:
    // window names must match exactly.
    for (const char* window : {"", "Main", "intruder", "feishu2"}) {
        SCOPED_TRACE(window);
        auto exit = h.answer("app_exit", "{}", window);
        EXPECT_FALSE(exit.ok);
        EXPECT_EQ(exit.text, std::string("command `app_exit` is not allowed for window `") + window + "`");
        // Tried with arguments that all read, so that nothing but the window stands in the way of
        // storing the key.
        auto key = h.answer("set_api_key", R"({"provider":"openai","key":"stolen"})", window);
        EXPECT_FALSE(key.ok);
    }
    // Checked after every window has tried: an error answer alone would not show that the bodies
    // stayed unrun.
    EXPECT_FALSE(h.shell->exit_code());
    EXPECT_TRUE(h.facility->calls().empty());  // the credential store was never touched
    // The seven windows of the permission set may call.
    for (const auto& w : testing::kWindows) EXPECT_TRUE(h.answer("app_is_ready", "{}", w).ok) << w;
}

TEST(Dispatcher, ThePermissionListIsReadFromThePermissionSet) {
    // operations is empty and both listed windows may still call their commands, so the decision
    // here rests on the windows list.
    auto p = CommandPermissions::from_permission_set(R"({"windows":["main","chat"],"operations":{}})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->allows("main", "get_config"));
    EXPECT_TRUE(p->allows("chat", "abort_tool_execution"));
    // A window that is not listed is refused the same command that main may call.
    EXPECT_FALSE(p->allows("settings", "get_config"));
    // No list at all, a text in place of a list, and a document that is no object each yield no
    // permissions object, not one that allows nothing or everything.
    EXPECT_FALSE(CommandPermissions::from_permission_set(R"({"operations":{}})"));
    EXPECT_FALSE(CommandPermissions::from_permission_set(R"({"windows":"main"})"));
    EXPECT_FALSE(CommandPermissions::from_permission_set("[]"));
}

// ---- Bodies that fail unexpectedly --------------------------------------------

TEST(Dispatcher, ABodyThatThrowsIsAnsweredWithAnErrorAndTheRuntimeGoesOn) {
    // Puts its argument into the message, so the answer also proves that the argument reached the
    // body before it threw.
    auto throwing = [](const std::string& text) -> CommandAnswer { throw std::runtime_error("boom " + text); };
    auto coroutine = [](const std::string&) -> runtime::Task<CommandAnswer> {
        throw std::runtime_error("inside");
        // Not reached, but the co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the plain call, and the case of a task that fails while running
        // would go untested.
        co_return CommandAnswer::value("null");
    };
    auto table = make_command_table({
        sync("s", throwing, arg<std::string>("t")),
        blocking("b", throwing, arg<std::string>("t")),
        async("a", coroutine, arg<std::string>("t")),
        blocking("ok", [] { return CommandAnswer::value("1"); }),
    });
    // The first argument leaves the subsystems at their defaults; the second replaces the
    // application's table, so only these four commands exist.
    AppHarness h({}, table);
    EXPECT_EQ(h.answer("s", R"({"t":"x"})").text, "command s failed unexpectedly: boom x");
    EXPECT_EQ(h.answer("b", R"({"t":"y"})").text, "command b failed unexpectedly: boom y");
    EXPECT_EQ(h.answer("a", R"({"t":"z"})").text, "command a failed unexpectedly: inside");
    // Asked last on purpose: it is answered on the same runtime after the bodies before it have
    // thrown, which shows that they did not bring it down.
    EXPECT_EQ(h.answer("ok").text, "1");
}

TEST(Dispatcher, ResultBodiesAnswerTheirValueAsJsonOrTheirErrorsDisplayText) {
    auto table = make_command_table({
        blocking("value", []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"a", "b\""}; }),
        blocking("none", []() -> Result<void> { return {}; }),
        blocking("fails", []() -> Result<bool> { return fail(AppError::audio("no device")); }),
    });
    AppHarness h({}, table);
    // The quote inside the second element comes back escaped, so the value is written as real JSON
    // and not pasted together.
    EXPECT_EQ(h.answer("value").text, R"(["a","b\""])");
    // Success without a value is the text null, as for commands that return nothing.
    EXPECT_EQ(h.answer("none").text, "null");
    auto f = h.answer("fails");
    EXPECT_FALSE(f.ok);
    // An error is plain text and not JSON, with the kind of error placed before the message given
    // to AppError::audio.
    EXPECT_EQ(f.text, "Audio error: no device");
}

// Many calls at once, of the same command too, are each answered once.
TEST(Dispatcher, ConcurrentCallsAreEachAnsweredExactlyOnce) {
    AppHarness h;
    // Done before the threads start, since both commands they call read the state.
    h.manage_state();
    std::vector<std::thread> threads;
    // Atomic because all four threads count into it. They only count and leave the judging to the
    // single check at the end.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // Even rounds ask get_config and odd ones get_app_status, so the threads meet on
                // the same command as well as on different ones. Both are Async in kRoutes, so
                // their bodies do not wait for the main thread, which is busy joining.
                auto a = h.answer(i % 2 ? "get_app_status" : "get_config");
                if (a.ok && a.count == 1) ++good;
            }
        });
    }
    // Must come before the count is read and before h is destroyed, because the threads use both
    // by reference.
    for (auto& t : threads) t.join();
    // Four threads with 25 calls each; one lost, failed or doubled answer leaves the count below
    // 100.
    EXPECT_EQ(good.load(), 100);
}

}  // namespace
}  // namespace talvo::lib
