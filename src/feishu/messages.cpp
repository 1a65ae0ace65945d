/*
 * Turns the replies of `lark-cli` into messages and names ready for display. A read builds the
 * tool's arguments, runs it, parses its output as JSON and converts the `data.items` array one
 * item at a time. An item's body is handled by its message type: text is unwrapped, a post is
 * built up from elements to paragraphs to one Markdown string, and other types become a fixed
 * label. Odd or missing fields fall back to defaults, so only a failed run or unparsable output is
 * an error.
 */
#include "feishu/messages.hpp"

#include <charconv>
#include <string_view>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/json_writer.hpp"
#include "feishu/reply_fields.hpp"
#include "proxy/credentials.hpp"

namespace talvo::feishu {

namespace {

using namespace reply;

constexpr const char* kPostPlaceholder = "[富文本]";
constexpr const char* kBotName = "飞书机器人";
constexpr const char* kUserName = "用户";
// How many characters of an open id a fallback sender name shows.
constexpr std::size_t kIdCharsInName = 6;

// The first `count` characters (code points) of UTF-8 text, or all of it.
std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are passed over, so a cut falls only
        // where a character starts. With "ab飞书" and a count of 3, the counter reaches 3 at byte 2,
        // and 书 at byte 5 ends the view after five bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == count) return s.substr(0, i);
        ++chars;
    }
    return s;
}

// An app sender gets the bot name whatever its id. Otherwise an id starting with "ou_" gives a
// name from the characters after the prefix, "ou_a1b2c3d4" becoming "用户_a1b2c3"; other ids, the
// empty one included, give the plain user name. apply_cached_names replaces it once the id has a
// cached name.
std::string sender_name(const json::Value& item, const std::string& sender_id) {
    const json::Value* sender = member(item, "sender");
    const std::string* type = sender ? string_member(*sender, "sender_type") : nullptr;
    if (type && *type == "app") return kBotName;
    if (sender_id.starts_with("ou_")) {
        return std::string("用户_") + std::string(first_chars(std::string_view(sender_id).substr(3), kIdCharsInName));
    }
    return kUserName;
}

// A signed 64-bit decimal: one optional sign, then digits only; 0 otherwise.
std::int64_t timestamp_of(const std::string* text) {
    if (!text) return 0;
    std::string_view s = *text;
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    // std::from_chars takes a leading minus but no plus, so only the plus is cut off. The digit
    // test above has already refused a second sign: "+-5" leaves "-5" there and gives 0.
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A number past the signed 64-bit range, such as 9223372036854775808, fails here and gives 0
    // as well.
    return ec == std::errc() && end == s.data() + s.size() ? value : 0;
}

std::string placeholder(const std::string& kind) {
    if (kind == "image") return "[图片]";
    if (kind == "file") return "[文件]";
    if (kind == "audio") return "[语音]";
    if (kind == "media") return "[视频]";
    if (kind == "sticker") return "[表情包]";
    if (kind == "share_card") return "[名片]";
    if (kind == "interactive") return "[卡片消息]";
    return "[消息]";
}

// A text body is itself JSON held in a string: {"text":"hi"} gives hi. When it does not parse or
// has no string `text`, the raw body is shown; an unparsable post gives its placeholder instead. A
// missing body leaves the content empty for every type, before any label is chosen.
std::string content_of(const std::string& kind, const std::string* body) {
    if (!body) return {};
    if (kind == "text") {
        auto v = json::parse_value(*body);
        if (v) {
            if (const std::string* text = string_member(*v, "text")) return *text;
        }
        return *body;
    }
    if (kind == "post") {
        auto v = json::parse_value(*body);
        return v ? extract_post_text(*v) : kPostPlaceholder;
    }
    return placeholder(kind);
}

std::string styled_text(const json::Value& element) {
    const std::string* text = string_member(element, "text");
    if (!text || text->empty()) return {};
    bool bold = false, italic = false, strike = false;
    if (const json::Value* style = member(element, "style"); style && style->is_array()) {
        for (const auto& s : *style) {
            if (!s.is_string()) continue;
            const auto& name = s.get_ref<const std::string&>();
            bold = bold || name == "bold";
            italic = italic || name == "italic";
            strike = strike || name == "lineThrough";
        }
    }
    // Markers nest in a fixed order, bold innermost, whatever the order of the style list;
    // repeated styles add nothing because each is only a flag. An x with all three becomes
    // ~~***x***~~.
    std::string out = *text;
    if (bold) out = "**" + out + "**";
    if (italic) out = "*" + out + "*";
    if (strike) out = "~~" + out + "~~";
    return out;
}

std::string inline_text(const json::Value& element) {
    const std::string* tag = string_member(element, "tag");
    // An element without a tag, or with one not handled below, is read as styled text; if it has
    // no text it adds nothing to the line.
    if (!tag) return styled_text(element);
    if (*tag == "a") {
        const std::string* text = string_member(element, "text");
        const std::string link_text = text ? *text : std::string();
        const std::string* href = string_member(element, "href");
        if (!href || href->empty()) return link_text;
        return link_text.empty() ? "<" + *href + ">" : "[" + link_text + "](" + *href + ")";
    }
    if (*tag == "at") {
        const std::string* name = string_member(element, "user_name");
        return "@" + (name ? *name : std::string(kUserName));
    }
    if (*tag == "hr") return "---";
    if (*tag == "img") return "[图片]";
    if (*tag == "media") return "[视频]";
    if (*tag == "emotion") return "[表情]";
    if (*tag == "code_block") {
        const std::string* language = string_member(element, "language");
        const std::string* text = string_member(element, "text");
        return "\n```" + (language ? *language : std::string()) + "\n" + (text ? *text : std::string()) + "\n```\n";
    }
    return styled_text(element);
}

// The candidate's text, or none when it gives nothing but blank lines.
std::optional<std::string> post_candidate_text(const json::Value& candidate) {
    std::vector<std::string> lines;
    if (const std::string* title = string_member(candidate, "title"); title && !title->empty()) {
        lines.push_back("**" + *title + "**");
    }
    if (const json::Value* content = member(candidate, "content"); content && content->is_array()) {
        for (const auto& paragraph : *content) {
            // A paragraph that is not an array adds no line, while an empty array adds an empty
            // one. Only trailing blank lines are dropped below, so blank paragraphs between texts
            // stay: a, empty, b, empty gives "a\n\n\n\nb".
            if (!paragraph.is_array()) continue;
            std::string line;
            for (const auto& element : paragraph) line += inline_text(element);
            lines.push_back(std::move(line));
        }
    }
    while (!lines.empty() && is_white_space_only(lines.back())) lines.pop_back();
    if (lines.empty()) return std::nullopt;
    std::string out = lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) out += "\n\n" + lines[i];
    return out;
}

}  // namespace

std::string extract_post_text(const json::Value& post) {
    // The content may sit under a language key or at the top level. A language that is present but
    // yields no text does not end the search: the next one is tried, then the post itself.
    for (const char* language : {"zh_cn", "en_us"}) {
        if (const json::Value* c = member(post, language)) {
            if (auto text = post_candidate_text(*c)) return std::move(*text);
        }
    }
    if (auto text = post_candidate_text(post)) return std::move(*text);
    // Testing the level first avoids turning the whole post into text for a line that would not be
    // logged.
    if (log::enabled(log::Level::Debug, kLog)) {
        log::debug(kLog, "extract_post_text: could not extract any text from post: {}", json::to_compact(post));
    }
    return kPostPlaceholder;
}

std::optional<LarkMessage> parse_lark_message(const json::Value& item, const std::string& chat_id) {
    const std::string* id = string_member(item, "message_id");
    if (!id) return std::nullopt;
    LarkMessage m;
    m.message_id = *id;
    // The chat id comes from the caller, not the item, so a read by a user's open id stores that
    // open id in every message.
    m.chat_id = chat_id;
    const json::Value* sender = member(item, "sender");
    if (const std::string* sid = sender ? string_member(*sender, "id") : nullptr) m.sender_id = *sid;
    m.sender_name = sender_name(item, m.sender_id);
    m.timestamp = timestamp_of(string_member(item, "create_time"));
    const std::string* kind_text = string_member(item, "msg_type");
    const std::string kind = kind_text ? *kind_text : "text";
    const json::Value* body = member(item, "body");
    m.content = content_of(kind, body ? string_member(*body, "content") : nullptr);
    m.is_markdown = kind == "post";
    if (const std::string* type = string_member(item, "chat_type")) m.chat_type = *type;
    return m;
}

std::vector<LarkMessage> collect_lark_messages(const json::Value& items, const std::string& chat_id) {
    std::vector<LarkMessage> out;
    for (const auto& item : items) {
        if (auto m = parse_lark_message(item, chat_id)) out.push_back(std::move(*m));
    }
    return out;
}

std::string list_messages_params(const std::string& chat_id, std::uint32_t page_size) {
    std::string params = chat_id.starts_with("ou_") ? R"({"container_id_type":"p2p","container_id":)"
                                                    : R"({"container_id_type":"chat","container_id":)";
    // append_quoted supplies the quotes missing from the pieces around it. Chat oc_1 with a size
    // of 20 gives
    // {"container_id_type":"chat","container_id":"oc_1","sort_type":"ByCreateTimeDesc","page_size":20}.
    json::append_quoted(params, chat_id);
    params += R"(,"sort_type":"ByCreateTimeDesc","page_size":)" + std::to_string(page_size) + "}";
    return params;
}

std::vector<std::string> list_messages_args(const std::string& chat_id, std::uint32_t page_size) {
    return {"api", "GET", "/open-apis/im/v1/messages", "--as", "user", "--params",
            list_messages_params(chat_id, page_size), "--format", "json"};
}

Result<std::vector<LarkMessage>> list_messages(const LarkCli& cli, const std::string& chat_id,
                                               std::uint32_t page_size) {
    auto out = cli.run_lark_cli(list_messages_args(chat_id, page_size));
    if (!out) return out.take_error();
    auto reply = json::parse_value(*out);
    if (!reply) return fail(AppError::feishu("parse messages: " + reply.error().detail()));
    const json::Value* items = data_list(*reply, "items");
    // A reply without a `data.items` array reads as an empty chat, not as an error.
    if (!items) return std::vector<LarkMessage>();
    return collect_lark_messages(*items, chat_id);
}

std::string user_name_path(const std::string& open_id) {
    return "/open-apis/contact/v3/users/" + percent_encode(open_id);
}

std::vector<std::string> user_name_args(const std::string& open_id) {
    return {"api", "GET", user_name_path(open_id), "--as", "user", "--params", R"({"user_id_type":"open_id"})",
            "--format", "json"};
}

Result<std::string> get_user_name(const LarkCli& cli, const std::string& open_id) {
    auto out = cli.run_lark_cli(user_name_args(open_id));
    if (!out) return out.take_error();
    auto reply = json::parse_value(*out);
    if (!reply) return fail(AppError::feishu("parse user name: " + reply.error().detail()));
    const json::Value* data = member(*reply, "data");
    const json::Value* user = data ? member(*data, "user") : nullptr;
    if (const std::string* name = user ? string_member(*user, "name") : nullptr) return *name;
    // A reply without a name still counts as success, so look_up_names stores this fallback in its
    // map like a real name.
    return std::string(kUnknownName);
}

}  // namespace talvo::feishu
