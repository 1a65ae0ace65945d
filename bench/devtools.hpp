#pragma once
// A page in headless Chromium over the DevTools protocol: one browser
// socket, pages attached by the address they show.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bridge_client.hpp"
#include "config/json_value.hpp"

namespace talvo::bench {

// A new folder under the temporary directory, named from `name`.
inline std::filesystem::path temp_folder(const char* name) {
    std::string templ = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    return ::mkdtemp(templ.data());
}

class DevTools {
public:
    explicit DevTools(std::chrono::milliseconds limit = std::chrono::seconds(60)) : limit_(limit) {}

    // Connects to the browser whose profile is `profile` and attaches to its
    // first page whose address holds `url_part` (any page when empty).
    bool attach(const std::filesystem::path& profile, const std::string& url_part = "") {
        return connect(profile) && attach_to(url_part);
    }

    // Attaches to the first page whose address holds `url_part`.
    bool attach_to(const std::string& url_part) {
        using namespace std::chrono_literals;
        for (auto end = std::chrono::steady_clock::now() + limit_; std::chrono::steady_clock::now() < end;) {
            const auto targets = call("Target.getTargets", json::Value::object(), false);
            for (const auto& t : targets["result"]["targetInfos"]) {
                if (t.value("type", std::string()) != "page") continue;
                if (t.value("url", std::string()).find(url_part) == std::string::npos) continue;
                const auto attached =
                    call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}}, false);
                session_ = attached["result"].value("sessionId", std::string());
                return !session_.empty();
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Connects to the browser whose profile is `profile`, attached to no page.
    bool connect(const std::filesystem::path& profile) {
        using namespace std::chrono_literals;
        const auto file = profile / "DevToolsActivePort";
        for (auto end = std::chrono::steady_clock::now() + limit_; !std::filesystem::exists(file);) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(100ms);
        std::ifstream in(file);
        int port = 0;
        std::string path;
        in >> port >> path;
        return client_.open(static_cast<std::uint16_t>(port), path) == 101;
    }

    // Opens a page at `url` with `script` run before the page's own code,
    // and attaches to it; its session, or empty.
    std::string open_page(const std::string& url, const std::string& script) {
        const auto created = call("Target.createTarget", {{"url", "about:blank"}}, false);
        const auto attached =
            call("Target.attachToTarget", {{"targetId", created["result"]["targetId"]}, {"flatten", true}}, false);
        session_ = attached["result"].value("sessionId", std::string());
        if (session_.empty()) return session_;
        (void)page_call("Page.enable", json::Value::object());
        (void)page_call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
        (void)page_call("Page.navigate", {{"url", url}});
        return session_;
    }

    // Evaluates an expression in the attached page (awaiting a promise) and
    // answers its value; an error (a page still navigating, say) answers null.
    json::Value evaluate(const std::string& expression) {
        const auto reply = call(
            "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, true);
        const auto result = reply.find("result");
        if (result == reply.end() || !result->contains("result")) return json::Value();
        return (*result)["result"].value("value", json::Value());
    }

    // A method of the attached page's session.
    json::Value page_call(const std::string& method, json::Value params) { return call(method, std::move(params), true); }

    const std::string& session() const { return session_; }
    void use_session(std::string session) { session_ = std::move(session); }

private:
    json::Value call(const std::string& method, json::Value params, bool in_page) {
        const int id = ++id_;
        json::Value message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (in_page) message["sessionId"] = session_;
        client_.send(json::to_compact(message));
        while (auto text = client_.read(limit_)) {
            auto parsed = json::parse_value(*text);
            if (parsed && parsed->value("id", -1) == id) return std::move(*parsed);
        }
        return json::Value::object();
    }

    std::chrono::milliseconds limit_;
    test::BridgeClient client_;
    std::string session_;
    int id_ = 0;
};

}  // namespace talvo::bench
