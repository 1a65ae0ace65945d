#include "feishu/commands.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <vector>

#include "config/json_codec.hpp"
#include "feishu/messages.hpp"
#include "feishu/records.hpp"
#include "platform/shell/definitions.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::feishu {

runtime::Task<CommandAnswer> fetch_messages(LarkCli cli, std::string chat_id, std::uint32_t limit,
                                            std::optional<std::string> chat_name, SharedIdMap last_seen,
                                            SharedIdMap user_names) {
    auto read_job = [cli, chat_id, limit] { return list_messages(cli, chat_id, limit); };
    auto read = co_await runtime::spawn_blocking(std::move(read_job));
    if (!read) co_return CommandAnswer::error(read.error().display());
    if (!read.value()) co_return CommandAnswer::error(read.value().error().display());
    std::vector<LarkMessage> messages = std::move(read.value()).value();

    if (!messages.empty()) {
        auto seen = co_await last_seen->lock();
        (*seen)[chat_id] = messages.front().message_id;
    }
    if (chat_id.starts_with("ou_") && chat_name) {
        auto names = co_await user_names->lock();
        (*names)[chat_id] = *chat_name;
    }

    std::vector<std::string> unknown;
    {
        auto names = co_await user_names->lock();
        for (const auto& m : messages) {
            if (m.sender_id.empty() || names->contains(m.sender_id)) continue;
            if (std::find(unknown.begin(), unknown.end(), m.sender_id) == unknown.end()) unknown.push_back(m.sender_id);
        }
    }
    // One at a time, and no lock is held while the tool runs; a failed
    // look-up is skipped and tried again by the next call.
    for (const auto& id : unknown) {
        auto lookup_job = [cli, id] { return get_user_name(cli, id); };
        auto looked_up = co_await runtime::spawn_blocking(std::move(lookup_job));
        if (!looked_up || !looked_up.value()) continue;
        auto names = co_await user_names->lock();
        (*names)[id] = *looked_up.value();
    }

    {
        auto names = co_await user_names->lock();
        for (auto& m : messages) {
            if (auto it = names->find(m.sender_id); it != names->end()) m.sender_name = it->second;
        }
    }
    co_return CommandAnswer::value(json::to_text(messages));
}

Result<platform::shell::WindowDefinition> feishu_window_definition() {
    auto ctx = platform::shell::context_from_definitions(ui_assets::window_definitions_json());
    if (!ctx) return ctx.take_error();
    for (auto& w : ctx->runtime_windows) {
        if (w.label == kFeishuWindowLabel) return std::move(w);
    }
    return IoError::other("the window definitions describe no feishu window");
}

Result<void> open_feishu_window(platform::shell::Shell& shell, const platform::shell::WindowDefinition& definition) {
    if (auto window = shell.window(definition.label)) {
        if (auto shown = window->show(); !shown) return shown;
        return window->set_focus();
    }
    auto created = shell.create_window(definition);
    if (!created) return created.take_error();
    return (*created)->set_focus();
}

}  // namespace talvo::feishu
