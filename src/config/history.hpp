#pragma once
// Records of past dictations and chat exchanges, kept in the settings.

#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace talvo {

enum class RecordType { Transcription, Chat };
TALVO_JSON_DECLARE(RecordType);

// One message of a conversation.
struct ChatTurn {
    std::string role;
    std::string content;

    bool operator==(const ChatTurn&) const = default;
};
TALVO_JSON_DECLARE(ChatTurn);

struct HistoryRecord {
    std::string id;
    std::string created_at;
    RecordType record_type = RecordType::Transcription;
    std::string raw_text;
    std::optional<std::string> polished_text;
    std::string injected_text;
    std::vector<ChatTurn> chat_turns;
    std::optional<double> duration_seconds;
    bool poor_quality = false;

    bool operator==(const HistoryRecord&) const = default;
};
TALVO_JSON_DECLARE(HistoryRecord);

// The `history` section: newest first.
struct HistoryConfig {
    std::vector<HistoryRecord> records;

    bool operator==(const HistoryConfig&) const = default;
};
TALVO_JSON_DECLARE(HistoryConfig);

// The record as a JSON object (keys in byte order), for uploads.
json::Value history_record_to_value(const HistoryRecord& record);

}  // namespace talvo
