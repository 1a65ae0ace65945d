#pragma once
// The `feishu` section and the reply preferences per chat.

#include <string>
#include <vector>

#include "config/json.hpp"

namespace talvo {

struct ContactProfile {
    std::string chat_id;
    std::string display_name;
    std::string relationship = "colleague";
    std::string tone = "formal";

    bool operator==(const ContactProfile&) const = default;
};
TALVO_JSON_DECLARE(ContactProfile);

struct FeishuConfig {
    bool enabled = false;
    std::string app_id;
    std::vector<ContactProfile> contacts;

    bool operator==(const FeishuConfig&) const = default;
};
TALVO_JSON_DECLARE(FeishuConfig);

FeishuConfig default_feishu_config();

}  // namespace talvo
