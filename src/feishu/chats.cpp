/*
 * Turns lark-cli's JSON replies into chat summaries and builds the JSON of an outgoing text
 * message. The full list joins two tool runs, chats first and chatted contacts second, while a
 * search is a single run that shares the contact parser. Elements without a usable id drop out
 * quietly; a missing name or type gets a default instead. No state is kept between calls.
 */
#include "feishu/chats.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "config/json_writer.hpp"
#include "feishu/reply_fields.hpp"

namespace talvo::feishu {

namespace {

using namespace reply;

constexpr const char* kDefaultChatType = "p2p";

// A reply without a users list gives an empty vector, not an error, so "nobody found" and "no such
// member" look the same to the caller.
std::vector<LarkChatSummary> parse_contacts(const json::Value& reply) {
    std::vector<LarkChatSummary> out;
    if (const json::Value* users = data_list(reply, "users")) {
        for (const auto& u : *users) {
            if (auto c = parse_chatted_contact(u)) out.push_back(std::move(*c));
        }
    }
    return out;
}

Result<std::vector<LarkChatSummary>> chatted_contacts(const LarkCli& cli) {
    auto out = cli.run_lark_cli({"contact", "+search-user", "--has-chatted", "--format", "json"});
    if (!out) return out.take_error();
    auto reply = json::parse_value(*out);
    if (!reply) return fail(AppError::feishu("parse chatted contacts: " + reply.error().detail()));
    return parse_contacts(*reply);
}

}  // namespace

std::optional<LarkChatSummary> parse_chat_item(const json::Value& item) {
    const std::string* id = string_member(item, "chat_id");
    if (!id) return std::nullopt;
    const std::string* name = string_member(item, "name");
    const std::string* type = string_member(item, "chat_type");
    // Only the id is required; a name or type that is missing or not a string falls back to its
    // default, so one incomplete element does not cost the user the chat.
    return LarkChatSummary{*id, name ? *name : kUnknownName, type ? *type : kDefaultChatType, 0};
}

std::optional<LarkChatSummary> parse_chatted_contact(const json::Value& user) {
    const std::string* id = string_member(user, "p2p_chat_id");
    if (!id || id->empty()) return std::nullopt;
    const std::string* name = string_member(user, "localized_name");
    return LarkChatSummary{*id, name ? *name : kUnknownName, kDefaultChatType, 0};
}

Result<std::vector<LarkChatSummary>> list_chats(const LarkCli& cli) {
    std::vector<LarkChatSummary> list;
    auto chats = cli.run_lark_cli({"api", "GET", "/open-apis/im/v1/chats", "--as", "user", "--page-all", "--format",
                                   "json"});
    // Neither a failed run nor a reply that does not parse ends the function: the list stays empty
    // and the contacts below can still fill it.
    if (!chats) {
        log::warn(kLog, "feishu: list_chats /im/v1/chats failed (permission?): {}", chats.error().display());
    } else if (auto reply = json::parse_value(*chats)) {
        if (const json::Value* items = data_list(*reply, "items")) {
            for (const auto& item : *items) {
                if (auto c = parse_chat_item(item)) list.push_back(std::move(*c));
            }
        }
    }

    auto contacts = chatted_contacts(cli);
    if (!contacts) {
        if (list.empty()) return contacts.take_error();
        log::warn(kLog, "feishu: list_chatted_contacts failed: {}", contacts.error().display());
        return list;
    }
    for (auto& c : *contacts) {
        // The search covers the growing list, so a contact repeated within the contacts reply is
        // dropped too: chats A, B and contacts B, C, C give A, B, C.
        const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.chat_id == c.chat_id; });
        if (!listed) list.push_back(std::move(c));
    }
    return list;
}

Result<std::vector<LarkChatSummary>> search_contacts(const LarkCli& cli, const std::string& query) {
    std::vector<std::string> args = {"contact", "+search-user", "--has-chatted"};
    // The flag and its value are two separate arguments, so a query with spaces or quotes needs no
    // escaping. An empty query leaves both out.
    if (!query.empty()) {
        args.push_back("--query");
        args.push_back(query);
    }
    args.push_back("--format");
    args.push_back("json");
    auto out = cli.run_lark_cli(args);
    if (!out) return out.take_error();
    auto reply = json::parse_value(*out);
    if (!reply) return fail(AppError::feishu("parse contacts: " + reply.error().detail()));
    return parse_contacts(*reply);
}

std::string send_params(const std::string& receive_id) {
    return receive_id.starts_with("ou_") ? R"({"receive_id_type":"open_id"})" : R"({"receive_id_type":"chat_id"})";
}

// The content member is itself JSON text held in a string, so the message is quoted twice. The
// text a"b first becomes {"text":"a\"b"}, and quoting that whole object again escapes its quotes
// and backslashes once more.
std::string send_data(const std::string& receive_id, const std::string& text) {
    std::string content = R"({"text":)";
    json::append_quoted(content, text);
    content += "}";
    std::string data = R"({"receive_id":)";
    json::append_quoted(data, receive_id);
    data += R"(,"msg_type":"text","content":)";
    json::append_quoted(data, content);
    data += "}";
    return data;
}

Result<void> send_message(const LarkCli& cli, const std::string& receive_id, const std::string& text) {
    auto out = cli.run_lark_cli({"api", "POST", "/open-apis/im/v1/messages", "--as", "user", "--params",
                                 send_params(receive_id), "--data", send_data(receive_id, text), "--format", "json"});
    // Success means the tool exited with 0; its reply is not read.
    if (!out) return out.take_error();
    return {};
}

}  // namespace talvo::feishu
