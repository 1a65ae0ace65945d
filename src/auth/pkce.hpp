#pragma once
// PKCE (RFC 7636, method S256), the per-attempt state value, and the account
// server's authorization address. Pure functions; the random bytes come from
// OpenSSL's RAND_bytes and nothing weaker.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::auth {

// Random bytes behind a verifier or a state value.
inline constexpr std::size_t kRandomValueBytes = 32;

struct PkcePair {
    std::string code_verifier;   // 43 base64url characters
    std::string code_challenge;  // 43 base64url characters
    std::string code_challenge_method;  // "S256"
};

// Base64url (RFC 4648 section 5) without "=" padding.
std::string base64url_unpadded(std::string_view bytes);

// base64url-without-padding of SHA-256 over the verifier's characters.
std::string code_challenge_s256(std::string_view code_verifier);

// The pair made from these 32 bytes (tests give RFC 7636's own).
PkcePair pkce_from_bytes(const std::array<std::uint8_t, kRandomValueBytes>& bytes);

// A fresh pair. Fails (Auth) only when the secure random source gives nothing.
Result<PkcePair> pkce_challenge();

// A fresh state value: 32 random bytes in base64url without padding.
Result<std::string> random_state();

// "{server}/auth/oauth/authorize?response_type=code&client_id=…&redirect_uri=…
// &scope=…&state=…&code_challenge=…&code_challenge_method=…": the server
// without its trailing "/", every value percent-encoded.
std::string build_authorize_url(std::string_view server,
                                std::string_view client_id,
                                std::string_view redirect_uri,
                                std::string_view scope,
                                std::string_view state,
                                std::string_view code_challenge,
                                std::string_view code_challenge_method);

}  // namespace talvo::auth
