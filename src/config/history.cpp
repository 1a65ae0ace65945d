/*
 * Maps history records to JSON and back by pairing member pointers with their JSON keys. The
 * descriptions feed the JSON functions defined at the end, and reading a history goes down through
 * them: the section reads a vector of records, and each record its kind and chat turns.
 * history_record_to_value() sends one record down the same path into a Value.
 */
#include "config/history.hpp"

#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<RecordType> {
    static constexpr auto desc = enumeration(std::pair{RecordType::Transcription, std::string_view("transcription")},
                                             std::pair{RecordType::Chat, std::string_view("chat")});
};

template <>
struct Describe<ChatTurn> {
    static constexpr auto desc =
        record<ChatTurn>("ChatTurn", field("role", &ChatTurn::role), field("content", &ChatTurn::content));
};

template <>
struct Describe<HistoryRecord> {
    using R = HistoryRecord;
    // A missing or null polishedText reads as none and is written back as null, while
    // durationSeconds is left out when none.
    static constexpr auto desc = record<R>("HistoryRecord",
                                           field("id", &R::id),
                                           field("createdAt", &R::created_at),
                                           field("recordType", &R::record_type).or_default(),
                                           field("rawText", &R::raw_text),
                                           field("polishedText", &R::polished_text),
                                           field("injectedText", &R::injected_text),
                                           field("chatTurns", &R::chat_turns).or_default(),
                                           field("durationSeconds", &R::duration_seconds).omit_when_none(),
                                           field("poorQuality", &R::poor_quality).or_default());
};

template <>
struct Describe<HistoryConfig> {
    static constexpr auto desc = record<HistoryConfig>("HistoryConfig", field("records", &HistoryConfig::records));
};

}  // namespace talvo::json

namespace talvo {

// These expand to functions that use Describe<T>, so they must come after the specialisations
// above.
TALVO_JSON_DEFINE(RecordType)
TALVO_JSON_DEFINE(ChatTurn)
TALVO_JSON_DEFINE(HistoryRecord)
TALVO_JSON_DEFINE(HistoryConfig)

json::Value history_record_to_value(const HistoryRecord& record) { return json::to_value(record); }

}  // namespace talvo
