#include "support/scripted_reply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/json_writer.hpp"

namespace talvo::test {

ScriptedReply ScriptedReply::json(std::string body, int status) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ScriptedReply ScriptedReply::events(std::vector<Piece> pieces) {
    ScriptedReply r;
    r.content_type = "text/event-stream";
    r.pieces = std::move(pieces);
    return r;
}

std::string error_body(std::string_view message) {
    std::string body = R"({"error":{"message":)";
    json::append_quoted(body, message);
    return body + "}}";
}

namespace {

std::string head(int status, std::string_view content_type, std::optional<std::size_t> length) {
    std::string h =
        fmt::format("HTTP/1.1 {} Status\r\nContent-Type: {}\r\nConnection: close\r\n", status, content_type);
    if (length) h += fmt::format("Content-Length: {}\r\n", *length);
    return h + "\r\n";
}

}  // namespace

void send_reply(Connection& c, const ScriptedReply& reply) {
    if (!reply.head_first && reply.stall) return c.hold();
    const bool streamed = !reply.pieces.empty() || reply.repeat;
    if (!c.send(head(reply.status, reply.content_type,
                     streamed ? std::nullopt : std::optional<std::size_t>(reply.body.size()))))
        return;
    std::string_view body = reply.body;
    if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
    if (!body.empty() && !c.send(body)) return;
    for (const auto& piece : reply.pieces) {
        if (!c.pause(piece.pause) || !c.send(piece.data)) return;
    }
    if (reply.repeat) {
        while (c.send(*reply.repeat)) {
        }
        return;
    }
    if (reply.stall) c.hold();
}

}  // namespace talvo::test
