#include "platform/shell/ipc_texts.hpp"

#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::platform::shell {

std::string event_text(std::string_view event, std::string_view payload_json) {
    std::string out = "{\"event\":";
    json::append_quoted(out, event);
    out += ",\"payload\":";
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
}

std::string answer_text(std::string_view id, bool ok, std::string_view body) {
    std::string out = "{\"id\":";
    out += id;
    if (ok) {
        out += ",\"ok\":true,\"value\":";
        out += body.empty() ? std::string_view("null") : body;
    } else {
        out += ",\"ok\":false,\"error\":";
        json::append_quoted(out, body);
    }
    out += '}';
    return out;
}

namespace {

std::size_t skip_ws(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

// The end of the string whose opening quote is at `at` (past its closing
// quote), or npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The call id of an object text that does not read as a whole (a lone
// surrogate, nesting deeper than the reader takes, a number out of range
// somewhere in its arguments): the first member "id" of the outer object,
// when it is a number that reads by itself. Only the text's tokens are
// followed, so nothing past the id needs to be well formed.
std::optional<std::string> recover_call_id(std::string_view text) {
    std::size_t at = skip_ws(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    int depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '{' || c == '[') {
            ++depth;
            ++at;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0) return std::nullopt;
            ++at;
        } else if (c == '"') {
            const std::size_t end = string_end(text, at);
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view name = text.substr(at, end - at);
            at = skip_ws(text, end);
            if (depth != 1 || name != "\"id\"" || at >= text.size() || text[at] != ':') continue;
            const std::size_t start = skip_ws(text, at + 1);
            std::size_t stop = start;
            while (stop < text.size() && std::string_view("-+.eE0123456789").find(text[stop]) != std::string_view::npos)
                ++stop;
            const std::size_t next = skip_ws(text, stop);
            if (next >= text.size() || (text[next] != ',' && text[next] != '}')) return std::nullopt;
            auto id = json::parse_value(text.substr(start, stop - start));
            if (!id || !id->is_number()) return std::nullopt;
            return json::to_compact(*id);
        } else {
            ++at;
        }
    }
    return std::nullopt;
}

}  // namespace

std::variant<CallText, CallRefusal> read_call_text(std::string_view text) {
    auto parsed = json::parse_value(text);
    if (!parsed) {
        // Answered whenever its id can be found, so the page's call settles.
        if (auto id = recover_call_id(text)) {
            const auto* e = parsed.error().json_error();
            return CallRefusal{std::move(id), "invalid call: " + (e ? e->display() : parsed.error().display())};
        }
        return CallRefusal{std::nullopt, "an unreadable message"};
    }
    if (!parsed->is_object()) return CallRefusal{std::nullopt, "an unreadable message"};
    const json::Value& msg = *parsed;
    const auto id = msg.find("id");
    if (id == msg.end() || !id->is_number()) return CallRefusal{std::nullopt, "a message without a call id"};
    std::string id_text = json::to_compact(*id);
    const auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
        return CallRefusal{std::move(id_text), "invalid call: `cmd` must be a string"};
    }
    const auto args = msg.find("args");
    return CallText{std::move(id_text), cmd->get<std::string>(),
                    args == msg.end() ? std::string("{}") : json::to_compact(*args)};
}

}  // namespace talvo::platform::shell
