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

std::variant<CallText, CallRefusal> read_call_text(std::string_view text) {
    auto parsed = json::parse_value(text);
    if (!parsed || !parsed->is_object()) return CallRefusal{std::nullopt, "an unreadable message"};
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
