#pragma once
// The commands `polish_text` and `get_default_polish_prompt`: their bodies
// only; the dispatcher reads the arguments.

#include <string>

#include "config/commands.hpp"
#include "config/json.hpp"
#include "platform/http/http_client.hpp"
#include "proxy/credentials.hpp"

namespace talvo {

// The `config` argument of `polish_text`. Read and checked, then unused:
// every one-off polish starts from the default prompt.
struct PolishConfig {
    bool enable_punctuation = true;
    bool enable_formatting = true;
    bool enable_filler_removal = true;
    std::string custom_prompt;

    bool operator==(const PolishConfig&) const = default;
};
TALVO_JSON_DECLARE(PolishConfig);

// Cleans up `text` with the account's or the user's own service and answers
// the PolishResult. Blocks until the service has answered: run it on the
// blocking pool. The settings lock is held only to copy the dictionary and
// resolve the credentials, never across the request.
CommandAnswer polish_text(SettingsHost& host,
                          const std::string& text,
                          const PolishConfig& config,
                          const ServiceOrigins& origins = default_service_origins(),
                          const http::Options& http_options = {});

// The default polish prompt as a JSON string.
CommandAnswer get_default_polish_prompt();

}  // namespace talvo
