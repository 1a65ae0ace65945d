#pragma once
// Settings, runtime and log helpers shared by the upload tests.

#include <memory>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "config/app_config.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_upload_service.hpp"

namespace talvo::data_collector::test {

inline HistoryRecord history(std::string id, bool poor_quality = false) {
    HistoryRecord r;
    r.id = std::move(id);
    r.created_at = "2025-01-02T03:04:05Z";
    r.raw_text = "raw " + r.id;
    r.injected_text = "text " + r.id;
    r.poor_quality = poor_quality;
    return r;
}

inline DictionaryWord word(std::string id, std::uint32_t frequency) {
    DictionaryWord w;
    w.id = std::move(id);
    w.text = "word " + w.id;
    w.source = "auto";
    w.frequency = frequency;
    return w;
}

inline AppConfig signed_in(std::string sub = "user-1") {
    AppConfig c = default_app_config();
    c.auth.user = UserSummary{std::move(sub), "name", "a@example.com", std::nullopt, std::nullopt};
    return c;
}

inline std::shared_ptr<const AppConfig> shared(AppConfig c) { return std::make_shared<const AppConfig>(std::move(c)); }

// A small runtime of the tests' own.
inline runtime::Runtime::Options small_runtime() { return runtime::Runtime::Options{2, 16, 1.0}; }

// The messages of the captured records of one target and level, in order.
inline std::vector<std::string> messages(const log::ScopedCapture& capture, log::Level level,
                                         std::string_view target = "talvo_lib::data_collector::uploader") {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.level == level && r.target == target) out.push_back(r.message);
    return out;
}

// The envelopes' types and ids of every request, one text per request.
inline std::vector<std::string> sent(const talvo::test::FakeUploadService& service) {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
        std::string line = r.method + " " + r.target + ":";
        const auto types = talvo::test::FakeUploadService::record_types(r);
        const auto ids = talvo::test::FakeUploadService::record_ids(r);
        for (std::size_t i = 0; i < types.size(); ++i) line += " " + types[i] + "/" + ids[i];
        out.push_back(line);
    }
    return out;
}

}  // namespace talvo::data_collector::test
