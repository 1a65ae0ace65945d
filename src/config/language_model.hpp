#pragma once
// Clean-up, language-model service, translation and the user's profile.

#include <string>
#include <vector>

#include "config/json.hpp"

namespace talvo {

struct PolishSettingsConfig {
    bool enabled = true;
    bool enable_punctuation = true;
    bool enable_formatting = true;
    bool enable_filler_removal = true;
    std::string custom_prompt;

    bool operator==(const PolishSettingsConfig&) const = default;
};
TALVO_JSON_DECLARE(PolishSettingsConfig);

struct AiProviderConfig {
    std::string provider = "openai";
    std::string base_url;
    std::string model;
    std::string api_key;  // a secret: kept in the credential store
    std::string polish_model;
    std::string translation_model;
    std::string chat_model;
    bool use_builtin = true;

    bool operator==(const AiProviderConfig&) const = default;
};
TALVO_JSON_DECLARE(AiProviderConfig);

struct TranslationConfig {
    bool enabled = false;
    std::string target_language = "en-US";

    bool operator==(const TranslationConfig&) const = default;
};
TALVO_JSON_DECLARE(TranslationConfig);

TranslationConfig default_translation_config();

struct UserProfileConfig {
    std::string occupation;
    std::vector<std::string> interests;
    std::string bio;

    bool operator==(const UserProfileConfig&) const = default;
};
TALVO_JSON_DECLARE(UserProfileConfig);

}  // namespace talvo
