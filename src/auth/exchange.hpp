#pragma once
// The exchange every sign-in request runs (internal to src/auth): a new HTTP
// client with default settings per request, a status outside 200–299 as an
// Auth error "<what> (<status>): <body>", anything else that goes wrong as an
// Http error, and strict reading of a 2xx body as a reply record.

#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/json_codec.hpp"
#include "platform/http/http_client.hpp"

namespace talvo::auth::detail {

// Sends the request with a new client; an Http error when no reply head
// arrived (also when the client's connect or stall limit ended it).
Result<http::Response> send(const http::Request& request, const http::Options& options);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The refusal of a reply outside 200–299: Auth "<what> (<status>): <body>",
// the status right after "(", the body decoded by the charset its
// Content-Type names (empty when it could not be read in full).
AppError refusal(std::string_view what, const http::Response& reply);

// The body of a reply that could not be read to its end.
AppError unreadable_body(const http::Response& reply);
// A body that is not the expected record.
AppError undecodable_body(const json::Error& error);

// The whole 2xx body as one T: nothing but white space after it, no member
// twice, every listed member of its own type.
template <class T>
Result<T> read_reply(const http::Response& reply) {
    if (reply.body_error) return unreadable_body(reply);
    auto parsed = json::from_text<T>(reply.body);
    if (!parsed) return undecodable_body(*parsed.error().json_error());
    return std::move(parsed).value();
}

// Sends, refuses a status outside 200–299 as `what`, reads a 2xx body as T.
template <class T>
Result<T> exchange(const http::Request& request, std::string_view what, const http::Options& options) {
    auto reply = send(request, options);
    if (!reply) return reply.take_error();
    if (!is_success(reply->status)) return refusal(what, *reply);
    return read_reply<T>(*reply);
}

// A POST of `body` with this Content-Type and no other header.
http::Request post(std::string url, std::string_view content_type, std::string body);

}  // namespace talvo::auth::detail
