#include "injection/result.hpp"

#include "config/json_writer.hpp"

namespace talvo::injection {

std::string_view method_name(InjectionMethod method) {
    return method == InjectionMethod::Keyboard ? "keyboard" : "clipboard";
}

namespace {

void write_error(json::TextWriter& w, const std::optional<std::string>& error) {
    w.key("error");
    if (error) {
        w.string(*error);
    } else {
        w.null();
    }
}

}  // namespace

std::string to_json(const InjectionResult& result) {
    json::TextWriter w;
    w.begin_object();
    w.key("success");
    w.boolean(result.success);
    w.key("method");
    w.string(method_name(result.method));
    write_error(w, result.error);
    w.end_object();
    return w.take();
}

std::string event_payload(const InjectionResult& result, std::string_view text, bool superseded) {
    json::TextWriter w;
    w.begin_object();
    write_error(w, result.error);
    w.key("method");
    w.string(method_name(result.method));
    w.key("success");
    w.boolean(result.success);
    w.key("superseded");
    w.boolean(superseded);
    w.key("text");
    w.string(text);
    w.end_object();
    return w.take();
}

InjectionResult combine_injection_results(const Result<void>& clipboard, const Result<void>& keyboard) {
    if (clipboard) return {true, InjectionMethod::Clipboard, std::nullopt};
    if (keyboard) return {true, InjectionMethod::Keyboard, std::nullopt};
    return {false, InjectionMethod::Clipboard,
            "clipboard: " + clipboard.error().display() + "; keyboard: " + keyboard.error().display()};
}

}  // namespace talvo::injection
