// What the shells read of a page: call texts, page operations and their
// permission check, and the content-security policy's inline-script digests.

#include <gtest/gtest.h>

#include "config/json_value.hpp"
#include "platform/shell/csp.hpp"
#include "platform/shell/ipc_texts.hpp"
#include "platform/shell/page_operations.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::platform::shell {
namespace {

TEST(CallText, ACallIsReadAnsweredOrDroppedByWhatItCarries) {
    struct Row {
        const char* text;
        bool call;
        std::optional<std::string> id;
        std::string cmd_or_reason;
        std::string args;
    };
    const Row rows[] = {
        // valid
        {R"({"id":1,"cmd":"get_config","args":{}})", true, "1", "get_config", "{}"},
        {R"({"id":7,"cmd":"window:set-size","args":{"width":120,"height":40}})", true, "7", "window:set-size",
         R"({"height":40,"width":120})"},
        // tolerated: no args is an empty object
        {R"({"id":2,"cmd":"app_exit"})", true, "2", "app_exit", "{}"},
        // answered with a reason
        {R"({"id":3,"cmd":5})", false, "3", "invalid call: `cmd` must be a string", ""},
        {R"({"id":4})", false, "4", "invalid call: `cmd` must be a string", ""},
        // not JSON as a whole, but its id reads: answered, so the call settles
        {R"({"id":8,"cmd":"update_config","args":{"partial":{"t":"\udc00"}}})", false, "8",
         "invalid call: lone leading surrogate in hex escape at line 1 column 60", ""},
        {R"({ "cmd":"x", "args":{"n":1e999,"s":"\"id\":5"}, "id" : 9 })", false, "9",
         "invalid call: number out of range at line 1 column 30", ""},
        {R"({"args":{"id":1},"id":10.5,"cmd":"x" )", false, "10.5",
         "invalid call: EOF while parsing an object at line 1 column 37", ""},
        // dropped: the id itself does not read, or lies inside the arguments
        {R"({"id":1e999,"cmd":"x"})", false, std::nullopt, "an unreadable message", ""},
        {R"({"id":"7","cmd":"\ud800"})", false, std::nullopt, "an unreadable message", ""},
        {R"({"args":{"id":3,"t":"\ud800"}})", false, std::nullopt, "an unreadable message", ""},
        {R"([{"id":3,"t":"\ud800"}])", false, std::nullopt, "an unreadable message", ""},
        // dropped: nothing to answer
        {R"({"cmd":"x"})", false, std::nullopt, "a message without a call id", ""},
        {R"({"id":"1","cmd":"x"})", false, std::nullopt, "a message without a call id", ""},
        {"not json", false, std::nullopt, "an unreadable message", ""},
        {"[1,2]", false, std::nullopt, "an unreadable message", ""},
    };
    // Nested deeper than the reader goes.
    const std::string deep = R"({"id":11,"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto refused = read_call_text(deep);
    ASSERT_TRUE(std::holds_alternative<CallRefusal>(refused));
    EXPECT_EQ(std::get<CallRefusal>(refused).id, "11");
    EXPECT_TRUE(std::get<CallRefusal>(refused).reason.starts_with("invalid call: recursion limit exceeded"));

    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto read = read_call_text(r.text);
        if (r.call) {
            ASSERT_TRUE(std::holds_alternative<CallText>(read));
            const auto& c = std::get<CallText>(read);
            EXPECT_EQ(c.id, r.id);
            EXPECT_EQ(c.cmd, r.cmd_or_reason);
            EXPECT_EQ(c.args_json, r.args);
        } else {
            ASSERT_TRUE(std::holds_alternative<CallRefusal>(read));
            const auto& f = std::get<CallRefusal>(read);
            EXPECT_EQ(f.id, r.id);
            EXPECT_EQ(f.reason, r.cmd_or_reason);
        }
    }
}

TEST(CallText, AnswersAndEventsCarryTextsAsJsonStrings) {
    EXPECT_EQ(answer_text("3", true, R"({"a":1})"), R"({"id":3,"ok":true,"value":{"a":1}})");
    EXPECT_EQ(answer_text("3", true, ""), R"({"id":3,"ok":true,"value":null})");
    EXPECT_EQ(answer_text("3", false, "bad \"quote\"\n</script>"),
              R"({"id":3,"ok":false,"error":"bad \"quote\"\n</script>"})");
    EXPECT_EQ(event_text("app:ready", ""), R"({"event":"app:ready","payload":null})");
    auto parsed = json::parse_value(event_text("x\"y", R"({"t":"你好"})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["event"], "x\"y");
    EXPECT_EQ((*parsed)["payload"]["t"], "你好");
}

TEST(PageOperations, ThePermissionSetGrantsItsOperationsToItsWindowsOnly) {
    auto p = PagePermissions::from_permission_set(ui_assets::permission_set_json());
    ASSERT_TRUE(p.ok()) << p.error().display();
    struct Row {
        const char* window;
        const char* operation;
        bool allowed;
    };
    const Row rows[] = {
        {"main", "window:set-size", true},
        {"floating", "window:start-resize-dragging", true},
        {"feishu", "window:current-monitor", true},
        {"fallback", "event:listen", true},
        {"settings", "dialog:save", true},
        {"main", "clipboard-manager:read-text", false},
        {"main", "global-shortcut:register", false},
        {"main", "window:set-title", false},
        {"main", "webview:create-webview-window", false},
        {"main", "window", false},
        {"stranger", "window:show", false},
        {"", "window:show", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.window) + " " + r.operation);
        EXPECT_EQ(p->allows(r.window, r.operation), r.allowed);
    }
    EXPECT_EQ(PagePermissions::refusal("main", "window:set-title"),
              "operation `window:set-title` is not allowed for window `main`");
}

TEST(PageOperations, APermissionSetWithoutWindowsOrOperationsIsNoSet) {
    for (const char* text : {R"({"operations":{}})", R"({"windows":["main"]})", R"({"windows":"main","operations":{}})",
                             R"({"windows":["main"],"operations":{"window":"show"}})", "[]", "nope"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PagePermissions::from_permission_set(text).ok());
    }
}

TEST(PageOperations, EachOperationReadsItsArguments) {
    using Kind = PageOperation::Kind;
    auto op = [](const char* name, const char* args) { return read_page_operation(name, args); };

    auto size = op("window:set-size", R"({"width":120.5,"height":40})");
    ASSERT_TRUE(size.ok() && size->has_value());
    EXPECT_EQ((*size)->kind, Kind::SetSize);
    EXPECT_EQ((*size)->size, (LogicalSize{120.5, 40}));

    auto position = op("window:set-position", R"({"x":-20,"y":800})");
    ASSERT_TRUE(position.ok() && position->has_value());
    EXPECT_EQ((*position)->x, -20);
    EXPECT_EQ((*position)->y, 800);

    auto top = op("window:set-always-on-top", R"({"value":true})");
    ASSERT_TRUE(top.ok() && top->has_value());
    EXPECT_TRUE((*top)->value);

    auto resize = op("window:start-resize-dragging", R"({"direction":"NorthWest"})");
    ASSERT_TRUE(resize.ok() && resize->has_value());
    EXPECT_EQ((*resize)->direction, ResizeDirection::NorthWest);

    for (auto [name, kind] : {std::pair{"window:show", Kind::Show}, std::pair{"window:hide", Kind::Hide},
                              std::pair{"window:minimize", Kind::Minimize},
                              std::pair{"window:toggle-maximize", Kind::ToggleMaximize},
                              std::pair{"window:internal-toggle-maximize", Kind::ToggleMaximize},
                              std::pair{"window:start-dragging", Kind::StartDragging},
                              std::pair{"window:current-monitor", Kind::CurrentMonitor},
                              std::pair{"window:scale-factor", Kind::ScaleFactor}}) {
        SCOPED_TRACE(name);
        auto r = op(name, "{}");
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ((*r)->kind, kind);
    }

    // Not carried out by the shells.
    for (const char* name : {"window:center", "menu:new", "window:set-title"}) {
        auto r = op(name, "{}");
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value()) << name;
    }

    struct Bad {
        const char* name;
        const char* args;
        const char* error;
    };
    const Bad bad[] = {
        {"window:set-size", R"({"width":10})", "invalid args `height` for operation `window:set-size`: expected a number of logical pixels"},
        {"window:set-size", R"({"width":-1,"height":10})", "invalid args `width` for operation `window:set-size`: expected a number of logical pixels"},
        {"window:set-position", R"({"x":"1","y":2})", "invalid args `x` for operation `window:set-position`: expected a number of logical pixels"},
        {"window:set-always-on-top", R"({"value":1})", "invalid args `value` for operation `window:set-always-on-top`: expected a boolean"},
        {"window:start-resize-dragging", R"({"direction":"southEast"})",
         "invalid args `direction` for operation `window:start-resize-dragging`: expected one of the eight compass directions"},
        {"window:set-size", "[]", "invalid args `width` for operation `window:set-size`: expected a number of logical pixels"},
        {"window:set-size", "{", "invalid args for operation `window:set-size`: not JSON"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.name) + " " + b.args);
        auto r = op(b.name, b.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().detail(), b.error);
    }
}

TEST(PageOperations, TheCurrentMonitorIsAnsweredInPhysicalPixels) {
    EXPECT_EQ(monitor_json(Monitor{{-1920, 0}, {1920, 1200}, 1.5}),
              R"({"position":{"x":-1920,"y":0},"scaleFactor":1.5,"size":{"height":1200,"width":1920}})");
    EXPECT_EQ(monitor_json(std::nullopt), "null");
}

TEST(PageOperations, OnlyTheMicrophoneIsCapturedAndOnlyForOurOwnPages) {
    struct Row {
        CaptureRequest request;
        bool allowed;
    };
    const Row rows[] = {
        {{true, true, false, false}, true},
        {{false, true, false, false}, false},
        {{true, true, true, false}, false},
        {{true, false, true, false}, false},
        {{true, false, false, true}, false},
        {{true, true, false, true}, false},
        {{true, false, false, false}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.request.own_page << r.request.audio << r.request.video
                                          << r.request.display);
        EXPECT_EQ(capture_allowed(r.request), r.allowed);
    }
}

TEST(ContentSecurityPolicy, OnlyScriptsWithoutASourceAreDigested) {
    // sha256("alert(1)") in base64, as a policy names it.
    const std::string alert = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
    struct Row {
        const char* html;
        std::vector<std::string> digests;
    };
    const Row rows[] = {
        {"<script>alert(1)</script>", {alert}},
        {"<SCRIPT type=\"text/javascript\">alert(1)</SCRIPT>", {alert}},
        {"<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>", {}},
        {"<script src=/a.js></script><script>alert(1)</script>", {alert}},
        {"<script data-src=\"x\">alert(1)</script>", {alert}},
        {"<scripts>alert(1)</scripts>", {}},
        {"<script>alert(1)", {}},
        {"<p>no scripts</p>", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.html);
        EXPECT_EQ(inline_script_digests(r.html), r.digests);
    }
}

TEST(ContentSecurityPolicy, TheDigestsJoinScriptSrcOrMakeOne) {
    const std::string page = "<script>alert(1)</script>";
    const std::string d = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
    EXPECT_EQ(policy_with_inline_scripts("default-src 'self'; script-src 'self'; object-src 'none'", page),
              "default-src 'self'; script-src 'self' " + d + "; object-src 'none'");
    EXPECT_EQ(policy_with_inline_scripts("default-src 'self'", page), "default-src 'self'; script-src 'self' " + d);
    EXPECT_EQ(policy_with_inline_scripts("script-src-elem 'self'; script-src 'none'", page),
              "script-src-elem 'self'; script-src 'none' " + d);
    EXPECT_EQ(policy_with_inline_scripts("default-src 'self'", "<p></p>"), "default-src 'self'");
}

TEST(ContentSecurityPolicy, SourcesJoinTheirDirectiveOrAddItAfterItsFallback) {
    struct Case {
        const char* policy;
        const char* expected;
    };
    const Case cases[] = {
        {"default-src 'self'; connect-src 'self'; object-src 'none'",
         "default-src 'self'; connect-src 'self' ws://h:1; object-src 'none'"},
        {"default-src 'self'; CONNECT-SRC 'self'  ", "default-src 'self'; CONNECT-SRC 'self' ws://h:1"},
        {"default-src 'self';", "default-src 'self'; connect-src 'self' ws://h:1"},
        {"", "connect-src 'self' ws://h:1"},
        {"connect-src-elem x; connect-src y", "connect-src-elem x; connect-src y ws://h:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy_with_sources(c.policy, "connect-src", "'self'", "ws://h:1"), c.expected) << c.policy;
    }
}

TEST(ContentSecurityPolicy, TheFrontEndsPageHasItsThemeScriptDigested) {
    auto page = ui_assets::decompress_asset(ui_assets::find_embedded_asset("/"));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(inline_script_digests(*page).size(), 1u);  // the theme before the first paint
}

}  // namespace
}  // namespace talvo::platform::shell
