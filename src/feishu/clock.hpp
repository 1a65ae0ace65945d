#pragma once
// Wall-clock time as Feishu stamps its messages: milliseconds since the Unix
// epoch. Injectable, so that the 48-hour windows are tested on a fixed clock.

#include <chrono>
#include <cstdint>
#include <functional>

namespace talvo::feishu {

using MillisClock = std::function<std::int64_t()>;

// The system clock; 0 when it reads earlier than the epoch.
inline std::int64_t system_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// How far back a message still counts as recent: the inbox's chats and the
// reply assistant's transcript.
inline constexpr std::int64_t kRecentWindowMs = 48LL * 60 * 60 * 1000;

}  // namespace talvo::feishu
