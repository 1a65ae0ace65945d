#pragma once
// The binary frame protocol of the streaming cloud recognizer: the three
// frames the client sends (start request, audio-only, last audio), the result
// and error frames the server sends, the PCM conversion of captured samples
// and the start request document. Only bytes live here; the session decides
// when each frame goes out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/dictionary.hpp"
#include "config/error.hpp"
#include "config/json.hpp"

namespace talvo::stt {

// The input of one streaming session, built per dictation from the resolved
// endpoint, the recognition language and the dictionary words. The frame
// protocol reads only `language` and `hotwords`.
struct VolcStreamConfig {
    std::string app_id;
    std::string access_token;
    std::string resource_id;
    std::string language;
    std::vector<std::string> hotwords;
    std::string endpoint;
    // Present: the maker's relay with this bearer token (even when empty);
    // absent: the vendor directly with the application id and access token.
    std::optional<std::string> bearer_token;
};

// The service takes a hotword context of at most 5,000 tokens; no token is
// shorter than a byte, so the context text is held to this many bytes.
inline constexpr std::size_t kVolcHotwordContextBytes = 5000;

// The dictionary's texts for the start request, most used first, each that
// still keeps the hotword context within kVolcHotwordContextBytes.
std::vector<std::string> volc_hotwords(const std::vector<DictionaryWord>& words);

// What a result frame yields.
struct VolcServerResponse {
    // Negative on the server's final response.
    std::int32_t sequence = 0;
    // `result.text` of the payload when it is a non-empty string.
    std::optional<std::string> text;

    bool operator==(const VolcServerResponse&) const = default;
};

// Every frame starts with a header and, for client frames, a 32-bit size.
inline constexpr std::size_t kVolcHeaderBytes = 4;
inline constexpr std::size_t kVolcClientPrefixBytes = 8;

// Decompressed result payloads beyond this are refused: a recognition result
// is a few kilobytes, and a small gzip member could otherwise expand to
// gigabytes in memory.
inline constexpr std::size_t kVolcMaxPayloadBytes = 8u << 20;

// 16-bit signed little-endian PCM: each sample clamped to [-1, 1], scaled by
// 32767 and truncated toward zero; NaN becomes 0. Two bytes per sample.
std::vector<std::uint8_t> pcm_s16le_from_f32(std::span<const float> samples);

// The start request as a JSON value (objects keep their keys in byte order).
json::Value volc_full_client_request(const VolcStreamConfig& config, std::uint32_t sample_rate);

// The framed start request: header 11 10 11 00, the big-endian size of the
// gzip member, then the member. Fails with "gzip write: ..." or
// "gzip finish: ...".
Result<std::vector<std::uint8_t>> encode_full_client_request(std::string_view json_text);

enum class AudioFrameKind {
    AudioOnly,  // more audio follows
    Last,       // the last packet; may carry no samples
};

// Writes one whole audio frame (header, big-endian size, PCM) into `out`,
// replacing its contents but keeping its capacity, so a session that reuses
// one buffer allocates only for its first frame.
void encode_audio_frame(AudioFrameKind kind, std::span<const float> samples, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_audio_frame(AudioFrameKind kind, std::span<const float> samples);

// Parses one binary message from the server. A server error frame, like any
// malformed frame, comes back as an Stt error.
Result<VolcServerResponse> parse_volc_server_frame(std::span<const std::uint8_t> frame);

}  // namespace talvo::stt
