/*
 * Builds, sends and words the failures of the sign-in requests, as the non-template half of the
 * exchange helpers. The templates in the header chain them: send first, then refusal for a status
 * outside 200–299, or the two body errors for a 2xx reply that cannot be used.
 */
#include "auth/exchange.hpp"

#include <fmt/format.h>

namespace talvo::auth::detail {

Result<http::Response> send(const http::Request& request, const http::Options& options) {
    return http::Client(options).send(request);
}

http::Request post(std::string url, std::string_view content_type, std::string body) {
    http::Request r;
    r.method = http::Request::Method::Post;
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", std::string(content_type)});
    r.body = std::move(body);
    return r;
}

// The "(" directly before the status matters: classify_refresh_error searches the text for "(401"
// and the like to end a sign-in.
AppError refusal(std::string_view what, const http::Response& reply) {
    const std::string body = reply.body_error ? std::string() : http::decode_text(reply.body, reply.content_type);
    return AppError::auth(fmt::format("{} ({}): {}", what, http::status_display(reply.status), body));
}

AppError unreadable_body(const http::Response& reply) {
    return HttpError{fmt::format("error reading response body: {}", reply.body_error.value_or(""))};
}

AppError undecodable_body(const json::Error& error) {
    return HttpError{fmt::format("error decoding response body: {}", error.display())};
}

}  // namespace talvo::auth::detail
