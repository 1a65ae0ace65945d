/*
 * Runs the desktop shell on the calling thread while a scenario drives it from a second one. Calls
 * from the pages are appended to `calls_` under `m_`, and each one wakes the waiting methods
 * through `cv_`. `page_call` goes the whole way round: it emits an event, the page posts the
 * command, then posts the answer back as a report that is found by its tag. Options are read when
 * `run` builds the application, so changes to them belong before that call.
 */
#include "desktop_harness.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/json_writer.hpp"
#include "platform/shell/csp.hpp"

namespace talvo::test {

namespace shell = platform::shell;

namespace {

// Inline styles are allowed because the page is laid out with style attributes; inline scripts are
// not allowed by this text alone.
constexpr const char* kTestPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Each page learns its label from the `window` query parameter and ignores test events addressed
// to another label. Ids from `post` start at 1, so the injected script's 0 stays apart; a recorded
// "injected" call would mean the policy let that script run. `onPress` is cleared before its call
// is posted, so one request answers one press.
constexpr const char* kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>talvo test page</title></head>
<body style="margin:0;width:100vw;height:100vh;background:rgba(0,0,0,0)">
<div id="drag" data-drag-region style="position:absolute;left:0;top:0;width:100%;height:40px"></div>
<div id="mark" style="position:absolute;right:0;bottom:0;width:8px;height:8px;background:#336699"></div>
<script>
(() => {
  const label = new URLSearchParams(location.search).get('window');
  let n = 0;
  const post = (cmd, args) =>
    window.webkit.messageHandlers.talvo.postMessage(JSON.stringify({ id: ++n, cmd, args }))
      .then((text) => JSON.parse(text));
  const report = (tag, answer) => post('report', { tag, answer });
  let onPress = null;
  window.__talvoReceive = (text) => {
    const m = JSON.parse(text);
    const p = m.payload || {};
    if (m.event === 'test:call' && p.window === label) {
      post(p.cmd, p.args || {}).then((a) => report(p.tag, a));
    } else if (m.event === 'test:on-press' && p.window === label) {
      onPress = p;
    } else if (m.event === 'test:media' && p.window === label) {
      navigator.mediaDevices.getUserMedia(p.constraints).then(
        (stream) => { stream.getTracks().forEach((t) => t.stop()); report(p.tag, 'granted'); },
        (e) => report(p.tag, e.name));
    } else if (m.event === 'test:navigate' && p.window === label) {
      location.href = p.url;
    } else if (m.event === 'test:store' && p.window === label) {
      localStorage.setItem(p.key, p.value);
    } else if (m.event === 'test:link' && p.window === label) {
      const a = document.createElement('a');
      a.href = p.url;
      a.target = '_blank';
      a.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:10';
      document.body.appendChild(a);
      post('report', { tag: p.tag, answer: null });
    } else if (!m.event.startsWith('test:')) {
      post('event', { event: m.event, payload: m.payload });
    }
  };
  document.addEventListener('mousedown', () => {
    if (!onPress) return;
    const p = onPress;
    onPress = null;
    post(p.cmd, p.args || {}).then((a) => report(p.tag, a));
  });
  document.addEventListener('securitypolicyviolation', (e) => post('csp', { directive: e.violatedDirective }));
  window.addEventListener('storage', (e) => post('storage', { key: e.key, value: e.newValue }));
  const injected = document.createElement('script');
  injected.textContent = "window.webkit.messageHandlers.talvo.postMessage(JSON.stringify({ id: 0, cmd: 'injected', args: {} }))";
  document.body.appendChild(injected);
  post('hello', { window: 'main' }).then((a) => report('hello', a));
})();
</script></body></html>
)HTML";

}  // namespace

std::string test_page_html() { return kTestPage; }

shell::WindowDefinition test_window(std::string label, double width, double height) {
    shell::WindowDefinition d;
    // The title is built before `label` is moved from; swapping these two lines would lose the
    // name.
    d.title = "talvo test " + label;
    d.label = std::move(label);
    d.url = "/";
    d.inner_size = {width, height};
    d.decorations = false;
    d.transparent = true;
    d.visible = false;
    d.focus = true;
    return d;
}

// Only empty names are filled in, so a context with its own identifier or product name keeps it.
// With the real front end, `files` and the policy stay as `DesktopOptions` has them.
DesktopHarness::DesktopHarness(shell::Context context, bool real_front_end) : context_(std::move(context)) {
    if (context_.identifier.empty()) context_.identifier = "com.talvo.test";
    if (context_.product_name.empty()) context_.product_name = "talvo";
    options_.exit_on_signals = false;
    options_.bridge_without_display = false;
    // Shared with the options, so `opener()` shows a test the same object the shell was given.
    options_.opener = opener_;
    if (!real_front_end) {
        // The requested path is ignored: every address gets the same page.
        options_.files = [](std::string_view) -> std::optional<shell::PageFile> {
            return shell::PageFile{"text/html; charset=utf-8", kTestPage};
        };
        // Made from the very text that is served, so the page's own script is admitted while one
        // added at run time is not. Serving another page means deriving the policy from that page
        // too.
        options_.content_security_policy = shell::policy_with_inline_scripts(kTestPolicy, kTestPage);
    }
}

// Answers -1, with a test failure added, when the application cannot be built or its run fails;
// otherwise the exit status.
int DesktopHarness::run(const std::function<void(shell::Shell&)>& scenario) {
    auto builder = shell::make_desktop_builder(options_);
    // Hands the shell from the setup callback to the driver thread, which blocks until setup has
    // run.
    std::promise<shell::Shell*> ready;
    builder->on_setup([&](shell::Shell& sh) -> Result<void> {
        ready.set_value(&sh);
        return {};
    });
    builder->on_command([this](shell::CommandCall call) {
        PageCall c;
        c.window = call.window;
        c.cmd = call.name;
        // A missing payload is read as "null", and one that does not parse is recorded as a
        // default value, so the call itself is never dropped.
        auto args = json::parse_value(call.payload_json.value_or("null"));
        c.args = args ? std::move(*args) : json::Value();
        std::string answer = "null";
        // "hello" answers with the window the call came from.
        if (c.cmd == "hello") {
            // The page always claims "main" in its arguments, so an answer such as "floating"
            // shows that the shell, not the page, named the window.
            answer.clear();
            json::append_quoted(answer, c.window);
        }
        {
            // Recorded before it is answered, so once a page reports an answer the call behind it
            // is already in `calls_`.
            std::lock_guard lock(m_);
            calls_.push_back(std::move(c));
        }
        cv_.notify_all();
        call.respond(true, answer);
        return true;
    });
    auto app = builder->build(context_);
    if (!app) {
        ADD_FAILURE() << "the desktop shell cannot be built: " << app.error().display();
        return -1;
    }
    // Started only after the build succeeded; the early return above would otherwise destroy a
    // thread that was never joined.
    std::thread driver([&] {
        shell::Shell* sh = ready.get_future().get();
        scenario(*sh);
        sh->exit(0);
    });
    auto status = (*app)->run({});
    // Set before the join, so a scenario still running after the application ended by itself can
    // see that through `ended()`.
    ended_ = true;
    driver.join();
    if (!status) {
        ADD_FAILURE() << status.error().display();
        return -1;
    }
    return *status;
}

// Hands out a copy, so the caller can walk it while further calls arrive.
std::vector<PageCall> DesktopHarness::calls() {
    std::lock_guard lock(m_);
    return calls_;
}

// Scans from the oldest call at each wake and copies the match out; nothing is returned on
// timeout. `match` runs with `m_` held, so it must not call methods of this class that lock it.
std::optional<PageCall> DesktopHarness::wait_call(const std::function<bool(const PageCall&)>& match,
                                                  std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    std::optional<PageCall> found;
    cv_.wait_for(lock, limit, [&] {
        for (const auto& c : calls_) {
            if (match(c)) {
                found = c;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The oldest report with the tag wins, so a tag used twice keeps giving the first answer. A JSON
// null answer is a value, distinct from the empty result of a timeout.
std::optional<json::Value> DesktopHarness::wait_report(const std::string& window, const std::string& tag,
                                                       std::chrono::milliseconds limit) {
    auto c = wait_call(
        [&](const PageCall& c) {
            return c.window == window && c.cmd == "report" && c.args.is_object() && c.args.value("tag", "") == tag;
        },
        limit);
    if (!c) return std::nullopt;
    return c->args["answer"];
}

// Recounts the whole record at each wake; a `count` of 0 holds at once.
bool DesktopHarness::wait_calls(const std::function<bool(const PageCall&)>& match, std::size_t count,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), match)) >= count;
    });
}

// The limit applies to each label in turn, so three labels at 60 seconds can take up to 180. The
// first one missing ends the wait and adds a failure listing the pages that did report.
bool DesktopHarness::wait_pages(const std::vector<std::string>& labels, std::chrono::milliseconds limit) {
    for (const auto& label : labels) {
        if (wait_report(label, "hello", limit)) continue;
        std::string said;
        for (const auto& c : calls()) {
            if (c.cmd == "report" && c.args.is_object() && c.args.value("tag", "") == "hello") said += " " + c.window;
        }
        std::string shell_log;
        for (const auto& r : shell_log_->records()) {
            // Keeps only log records whose target mentions the shell.
            if (r.target.find("shell") == std::string::npos) continue;
            shell_log += "  " + r.message;
            for (const auto& [name, value] : r.fields) shell_log += " " + name + "=" + value;
            shell_log += "\n";
        }
        ADD_FAILURE() << "the page of " << label << " never said hello; said hello:" << said
                      << "\nthe shell's log:\n" << shell_log;
        return false;
    }
    return true;
}

// A first call of `ping` on "main" emits {"window":"main","tag":"call-1","cmd":"ping","args":{}}.
// `args_json` is pasted in unquoted, so it must be valid JSON already. The result is empty if the
// event cannot be emitted or no report comes in time.
std::optional<json::Value> DesktopHarness::page_call(shell::Shell& sh, const std::string& window,
                                                     const std::string& cmd, const std::string& args_json) {
    std::string tag;
    {
        // The lock covers only the counter, as `wait_report` takes the same mutex later.
        std::lock_guard lock(m_);
        tag = "call-" + std::to_string(++next_tag_);
    }
    std::string payload = "{\"window\":";
    json::append_quoted(payload, window);
    payload += ",\"tag\":";
    json::append_quoted(payload, tag);
    payload += ",\"cmd\":";
    json::append_quoted(payload, cmd);
    payload += ",\"args\":" + args_json + "}";
    if (!sh.emit("test:call", payload)) return std::nullopt;
    return wait_report(window, tag);
}

}  // namespace talvo::test
