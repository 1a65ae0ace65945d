#include "polish/commands.hpp"

#include <optional>
#include <vector>

#include "config/json_codec.hpp"
#include "config/json_writer.hpp"
#include "config/store.hpp"
#include "polish/client.hpp"
#include "polish/prompts.hpp"

namespace talvo::json {

template <>
struct Describe<PolishConfig> {
    using R = PolishConfig;
    static constexpr auto desc = record<R>("PolishConfig",
                                           field("enable_punctuation", &R::enable_punctuation),
                                           field("enable_formatting", &R::enable_formatting),
                                           field("enable_filler_removal", &R::enable_filler_removal),
                                           field("custom_prompt", &R::custom_prompt).or_default());
};

}  // namespace talvo::json

namespace talvo {

TALVO_JSON_DEFINE(PolishConfig)

CommandAnswer polish_text(SettingsHost& host,
                          const std::string& text,
                          const PolishConfig& /*config*/,
                          const ServiceOrigins& origins,
                          const http::Options& http_options) {
    std::vector<std::string> hotwords;
    AppConfig settings;
    host.with_settings([&](AppConfig& live) {
        hotwords = dictionary_hotword_entries(live.dictionary.words);
        settings = clone_app_config(live);
    });
    // Outside the settings lock: reading the token may renew the sign-in,
    // which takes the sign-in lock and then the settings lock.
    auto credentials = ai_credentials_for_polish(settings, host.credentials(), origins);
    if (!credentials) return CommandAnswer::error(credentials.error().display());

    AiCredentials& c = *credentials;
    const bool via_relay = c.via_proxy;
    const std::string first_key = c.api_key;
    PolishClient client(std::move(c.base_url), std::move(c.model), std::move(c.api_key), http_options);
    if (via_relay) client.use_relay_key(relay_key_from(host.credentials(), first_key));
    auto result = client.polish(text, "", hotwords);
    if (!result) return CommandAnswer::error(result.error().display());
    return CommandAnswer::value(json::to_text(*result));
}

CommandAnswer get_default_polish_prompt() {
    std::string text;
    json::append_quoted(text, DEFAULT_POLISH_PROMPT);
    return CommandAnswer::value(std::move(text));
}

}  // namespace talvo
