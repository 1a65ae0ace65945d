#pragma once
// The chat-completions client of one exchange: the service's base address,
// model and key, and the HTTP client. Cleaning up and translation are its
// operations; the chat turn uses its address, model and key too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/json.hpp"
#include "platform/http/http_client.hpp"

namespace talvo {

class CredentialStore;

// The outcome of a clean-up or a translation.
struct PolishResult {
    std::string raw;
    std::string polished;  // the model's text, or `raw` when it gave none
    std::uint64_t duration_ms = 0;

    bool operator==(const PolishResult&) const = default;
};
TALVO_JSON_DECLARE(PolishResult);

// Sections appended to the polish prompt, each after an empty line, in this
// order; an absent or empty one adds nothing.
struct PolishSections {
    std::optional<std::string> context;
    std::optional<std::string> profile;
    std::optional<std::string> clipboard;
};

// Where the maker's relay's key comes from at each request: the account's
// token, renewed when it has run out or is about to (`now`), and after the
// relay answered 401 to one, the token to try once more with, or none.
// Both block (the keyring, a renewal).
struct RelayKey {
    std::function<std::string()> now;
    std::function<std::optional<std::string>(const std::string& refused)> after_refusal;
};

// The relay key of a client whose credentials came through the relay, from
// the credential store (which outlives the client): read at each request,
// or `first` (the token resolved with them) when that read fails.
RelayKey relay_key_from(CredentialStore& store, std::string first);

class PolishClient {
public:
    // Nothing is trimmed or checked here; `options` only for tests.
    PolishClient(std::string base_url, std::string model, std::string api_key, http::Options options = {});

    // One request with the polish prompt (custom prompt or the default, the
    // hotword section, "{{text}}" replaced by the transcript, the sections).
    Result<PolishResult> polish(std::string_view text,
                                std::string_view custom_prompt,
                                const std::vector<std::string>& hotwords,
                                const PolishSections& sections = {}) const;

    // One request translating `text` into the language of `target`.
    Result<PolishResult> translate(std::string_view text, std::string_view target) const;

    // The base address and "/chat/completions", joined as they are.
    std::string completions_url() const;
    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }
    const std::string& api_key() const { return api_key_; }

    // With the relay: each request takes its key from `key` instead of the
    // one given, and a 401 is tried once more with a renewed one.
    void use_relay_key(RelayKey key) { relay_key_ = std::move(key); }
    const std::optional<RelayKey>& relay_key() const { return relay_key_; }
    // The key for a request now. Blocking with a relay key.
    std::string key_now() const { return relay_key_ && relay_key_->now ? relay_key_->now() : api_key_; }
    const http::Client& http() const { return http_; }

private:
    std::string base_url_;
    std::string model_;
    std::string api_key_;
    std::optional<RelayKey> relay_key_;
    http::Client http_;
};

}  // namespace talvo
