#include "proxy/credentials.hpp"

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/credential_store.hpp"
#include "config/setting_names.hpp"

namespace talvo {
namespace {

constexpr std::string_view kLog = "talvo_lib::proxy";

constexpr const char* kAiSignInRequired = "请先登录 kavrund 账号以使用 AI 功能";
constexpr const char* kAiSettingsRequired = "自定义配置下请填写 API 地址和 API Key";
constexpr const char* kAsrSignInRequired = "请先登录 kavrund 账号以使用语音识别";
constexpr const char* kAsrSettingsRequired = "自定义配置下请填写 App ID 和 Access Token";

}  // namespace

const ServiceOrigins& default_service_origins() {
    static const ServiceOrigins origins{
        "https://" + std::string(kBuiltinServiceHost),
        "wss://" + std::string(kBuiltinServiceHost),
        "wss://" + std::string(kVolcDirectHost),
    };
    return origins;
}

std::string_view ai_purpose_name(AiPurpose purpose) {
    switch (purpose) {
        case AiPurpose::Polish: return "polish";
        case AiPurpose::Translation: return "translation";
        case AiPurpose::Chat: return "chat";
    }
    return "polish";
}

std::string speech_relay_url(std::string_view wss_origin, std::string_view resource_id) {
    std::string url(trim_trailing_slashes(wss_origin));
    url += kSpeechRelayPath;
    url += "?resource_id=";
    url += percent_encode(resource_id);
    return url;
}

namespace {

Result<std::optional<std::string>> stored_access_token(CredentialStore& store) {
    auto stored = store.credential_get(kOAuthAccessTokenSecret);
    if (!stored) return stored.take_error();
    if (stored->has_value() && (*stored)->empty()) return std::optional<std::string>();
    return std::move(*stored);
}

}  // namespace

Result<std::optional<std::string>> read_access_token(CredentialStore& store) {
    store.renew_token();
    return stored_access_token(store);
}

std::optional<std::string> token_after_refusal(CredentialStore& store, const std::string& refused) {
    store.renew_token(refused);
    auto token = stored_access_token(store);
    if (!token || !*token || **token == refused) return std::nullopt;
    return std::move(*token);
}

Result<AiCredentials> resolve_ai_credentials(const AppConfig& config,
                                             AiPurpose purpose,
                                             std::optional<std::string> access_token,
                                             const ServiceOrigins& origins) {
    const AiProviderConfig& ai = config.ai;
    if (ai.use_builtin) {
        if (!access_token || access_token->empty()) return fail(AppError::auth(kAiSignInRequired));
        const std::string_view name = ai_purpose_name(purpose);
        log::info(kLog, "AI credentials resolved (use_builtin=true)", {{"via_proxy", true}, {"model", name}});
        return AiCredentials{origins.relay_https + std::string(kRelayApiPath), std::string(name),
                             std::move(*access_token), true};
    }

    const std::string& purpose_model = purpose == AiPurpose::Polish        ? ai.polish_model
                                       : purpose == AiPurpose::Translation ? ai.translation_model
                                                                           : ai.chat_model;
    const std::string_view chosen = trim_white_space(purpose_model.empty() ? ai.model : purpose_model);
    const std::string_view base_url = trim_white_space(ai.base_url);
    const std::string_view api_key = trim_white_space_and_invisible(ai.api_key);
    if (api_key.empty() || base_url.empty()) return fail(AppError::config(kAiSettingsRequired));
    // An address held from before the check (an older file, one edited by
    // hand): without a scheme the key would go out as plain http.
    if (auto problem = service_address_problem(base_url)) return fail(AppError::config(*problem));
    // A purpose model of white space only falls back to the general setting
    // as stored; an empty model is the service's business, not ours.
    std::string model = chosen.empty() ? ai.model : std::string(chosen);
    log::info(kLog, "AI credentials resolved (use_builtin=false)", {{"via_proxy", false}});
    return AiCredentials{std::string(base_url), std::move(model), std::string(api_key), false};
}

Result<AiCredentials> get_ai_credentials(const AppConfig& config,
                                         AiPurpose purpose,
                                         CredentialStore& store,
                                         const ServiceOrigins& origins) {
    // The user's own service needs no keyring: on a desktop without one its
    // key stays in the settings, and the keyring's failure must not stand in
    // its way. A key missing because the keyring could not be read is told
    // as that, not as a key never typed.
    if (!config.ai.use_builtin) {
        if (auto problem = store.read_problem(); problem && trim_white_space_and_invisible(config.ai.api_key).empty()) {
            return fail(AppError::config(*problem));
        }
        return resolve_ai_credentials(config, purpose, std::nullopt, origins);
    }
    auto token = read_access_token(store);
    if (!token) return token.take_error();
    return resolve_ai_credentials(config, purpose, std::move(*token), origins);
}

Result<AiCredentials> ai_credentials_for_polish(const AppConfig& config,
                                                CredentialStore& store,
                                                const ServiceOrigins& origins) {
    return get_ai_credentials(config, AiPurpose::Polish, store, origins);
}

Result<AsrEndpoint> resolve_asr_endpoint(const AppConfig& config, CredentialStore& store, const ServiceOrigins& origins) {
    const VolcAsrConfig& volc = config.volc_asr;
    // Trimmed as the keys are: a blank typed by an input method or copied
    // along at an end would go into the header with it.
    const std::string_view stored_resource_id = trim_white_space_and_invisible(volc.resource_id);
    std::string resource_id{stored_resource_id.empty() ? kDefaultVolcResourceId : stored_resource_id};

    // Only the relay reads the keyring (see get_ai_credentials).
    if (volc.use_builtin) {
        auto token = read_access_token(store);
        if (!token) return token.take_error();
        if (!token->has_value()) return fail(AppError::auth(kAsrSignInRequired));
        std::string url = speech_relay_url(origins.relay_wss, resource_id);
        log::info(kLog, "ASR endpoint: proxy (use_builtin=true)");
        return AsrEndpoint{std::move(url), {}, {}, std::move(resource_id), std::move(**token)};
    }

    const std::string_view app_id = trim_white_space_and_invisible(volc.app_id);
    const std::string_view access_token = trim_white_space_and_invisible(volc.access_token);
    if (auto problem = store.read_problem(); problem && access_token.empty()) return fail(AppError::config(*problem));
    if (app_id.empty() || access_token.empty()) return fail(AppError::config(kAsrSettingsRequired));
    log::info(kLog, "ASR endpoint: direct (use_builtin=false)");
    return AsrEndpoint{origins.volc_direct + std::string(kVolcDirectPath), std::string(app_id),
                       std::string(access_token), std::move(resource_id), std::nullopt};
}

}  // namespace talvo
