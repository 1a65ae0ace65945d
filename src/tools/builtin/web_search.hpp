#pragma once
// web_search and web_fetch: one request each to the maker's built-in
// service, authorised with the signed-in account's access token, read anew
// from the credential store at every call (nothing is sent without one).
// An abandoned call ends its transfer and frees its pool thread.

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http_client.hpp"
#include "tools/tool.hpp"

namespace talvo {

class CredentialStore;

struct WebToolContext {
    std::shared_ptr<CredentialStore> credentials;
    // The built-in service's https origin, without a trailing "/".
    std::string service_origin;
    http::Options http;
};

std::vector<std::unique_ptr<Tool>> make_web_tools(WebToolContext context);

}  // namespace talvo
