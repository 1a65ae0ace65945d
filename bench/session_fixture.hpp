#pragma once
// One session record of a typical dictation, numbered, for the benchmarks
// of the record store and the uploads.

#include <string>

#include "data_collector/writer/records.hpp"

namespace talvo::bench {

inline data_collector::SessionRecord session(int i) {
    using data_collector::SessionRecord;
    SessionRecord s;
    s.id = "0b6f1c2e-8d3a-4f5b-9c7d-" + std::to_string(100000000000 + i);
    s.timestamp = std::to_string(1765000000000 + i);
    s.duration_seconds = 4.25;
    s.stt_provider = "sensevoice";
    s.mode = "dictation";
    s.raw_text = "嗯今天我们来讨论一下项目的进度 and the next steps for the release";
    s.polished_text = "今天我们来讨论项目进度和发布的下一步计划。";
    s.final_text = s.polished_text;
    s.injection_success = true;
    s.dictionary_hit_count = 1;
    s.dictionary_hits = {"发布"};
    s.hotwords = {"发布", "Kubernetes", "talvo", "进度"};
    s.polish_enabled = true;
    return s;
}

}  // namespace talvo::bench
