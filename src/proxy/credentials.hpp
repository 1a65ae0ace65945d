#pragma once
// Which language-model service and which speech endpoint to use, and with
// which credentials: the maker's relay with the signed-in account's token, or
// the user's own service from the settings. Builds plain records; opens no
// connection.

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "base/url_encoding.hpp"  // percent_encode
#include "config/error.hpp"

namespace talvo {

class CredentialStore;

// The maker's built-in service host: the language-model relay is reached
// over HTTPS at its origin plus "/v1", the speech relay over secure WebSocket.
inline constexpr std::string_view kBuiltinServiceHost = "api.talvo.app";
// Volcengine's host for direct streaming recognition.
inline constexpr std::string_view kVolcDirectHost = "openspeech.bytedance.com";

inline constexpr std::string_view kRelayApiPath = "/v1";
inline constexpr std::string_view kSpeechRelayPath = "/v1/asr/volc";
inline constexpr std::string_view kVolcDirectPath = "/api/v3/sauc/bigmodel_nostream";
inline constexpr std::string_view kDefaultVolcResourceId = "volc.seedasr.sauc.duration";
// The credential-store name of the signed-in account's access token.
inline constexpr std::string_view kOAuthAccessTokenSecret = "oauth_access_token";

// The origins the resolution builds addresses from. The defaults are the
// product's; tests point them at loopback servers.
struct ServiceOrigins {
    std::string relay_https;  // the built-in host as an HTTPS origin
    std::string relay_wss;    // the built-in host as a secure WebSocket origin
    std::string volc_direct;  // Volcengine's direct origin (secure WebSocket)
};
const ServiceOrigins& default_service_origins();

enum class AiPurpose { Polish, Translation, Chat };

// "polish", "translation" or "chat": the model name sent through the relay.
std::string_view ai_purpose_name(AiPurpose purpose);

struct AiCredentials {
    std::string base_url;  // the request goes to base_url + "/chat/completions"
    std::string model;
    std::string api_key;  // a secret: never logged
    bool via_proxy = false;

    bool operator==(const AiCredentials&) const = default;
};

struct AsrEndpoint {
    std::string url;
    std::string app_id;        // direct mode only
    std::string access_token;  // direct mode only; a secret
    std::string resource_id;   // both modes, unencoded, trimmed as the keys are
    std::optional<std::string> bearer_token;  // relay mode only; a secret

    bool operator==(const AsrEndpoint&) const = default;
};

// The stored account token, renewed first when it has run out or is about
// to (CredentialStore::renew_token); a missing entry and an empty one both
// mean none. Blocking.
Result<std::optional<std::string>> read_access_token(CredentialStore& store);

// After the built-in service answered 401 to `refused`: renews once (unless
// another call already has) and gives the token to retry with, or none when
// there is no other. Blocking.
std::optional<std::string> token_after_refusal(CredentialStore& store, const std::string& refused);

// Reads nothing but its arguments; logs one record on success.
Result<AiCredentials> resolve_ai_credentials(const AppConfig& config,
                                             AiPurpose purpose,
                                             std::optional<std::string> access_token,
                                             const ServiceOrigins& origins = default_service_origins());

// With the maker's relay, reads the stored token (a store that cannot be
// read is the answer), then resolves; the user's own service never touches
// the store.
Result<AiCredentials> get_ai_credentials(const AppConfig& config,
                                         AiPurpose purpose,
                                         CredentialStore& store,
                                         const ServiceOrigins& origins = default_service_origins());

// get_ai_credentials for cleaning up; its callers answer a failure with the
// error's display text ("Auth error: ..." or "Config error: ...").
Result<AiCredentials> ai_credentials_for_polish(const AppConfig& config,
                                                CredentialStore& store,
                                                const ServiceOrigins& origins = default_service_origins());

// Reads the stored token for the relay only, as get_ai_credentials does.
Result<AsrEndpoint> resolve_asr_endpoint(const AppConfig& config,
                                         CredentialStore& store,
                                         const ServiceOrigins& origins = default_service_origins());

// The speech relay's address for a resource id: origin (trailing "/"
// removed), relay path, "?resource_id=" and the percent-encoded id.
std::string speech_relay_url(std::string_view wss_origin, std::string_view resource_id);

}  // namespace talvo
