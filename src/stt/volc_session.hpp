#pragma once
// One streaming session with the cloud recognizer: open the connection
// (directly with the vendor's credentials or through the maker's relay with a
// bearer token), send the start request, stream the captured audio in 200 ms
// frames while a receiver task collects the recognised text, and hand the
// final text back once the audio has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_frame.hpp"
#include "config/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "stt/volc_protocol.hpp"

namespace talvo::stt {

// Every limit is scaled by the runtime's time scale.
// After the audio has ended, the final result is waited for this long.
inline constexpr std::chrono::seconds kVolcReceiverLimit{10};
// Name lookup, TCP, TLS and the opening handshake together; a dead host
// would otherwise hold the dictation for minutes.
inline constexpr std::chrono::seconds kVolcConnectLimit{10};
// The server answers the start request at once; no answer means it never will.
inline constexpr std::chrono::seconds kVolcAckLimit{10};
// The peer's answer to our closing handshake; the socket is closed after it.
inline constexpr std::chrono::seconds kVolcCloseLimit{2};
// One audio frame's send. The connection buffers minutes of audio, so a send
// that waits this long has a peer that stopped reading; the stream then ends
// (and with it the capture that feeds it).
inline constexpr std::chrono::seconds kVolcSendLimit{5};
// Results are a few kilobytes; a larger message is refused unread.
inline constexpr std::size_t kVolcMaxServerMessageBytes = 1u << 20;

inline constexpr std::uint32_t kVolcSampleRate = 16000;
// Samples per audio frame: 200 ms.
inline constexpr std::size_t kVolcChunkSamples = 3200;
// Shorter recordings are not sent for recognition.
inline constexpr float kVolcMinAudioSeconds = 0.3f;

struct VolcTransportOptions {
    // PEM certificates trusted instead of the system's store; tests only.
    std::optional<std::string> trusted_ca_pem;
};

// `text` as a handshake header value, or, when `is_header_value` refuses
// it, the error "Invalid header value: failed to parse header value".
Result<std::string> volc_header_value(std::string_view text);

// Told, once and at the moment it happens, that a stream which had begun
// broke: a send that failed or waited past its limit, the server's error,
// close or end before its final result, or no final result within
// kVolcReceiverLimit. Called on the runtime.
using VolcStreamBroken = std::function<void(AppError)>;

// Runs one session over the frames of `frames` (until the capture side drops
// its sender). Fails only before the audio flows (address, headers,
// connecting, the start request and its acknowledgement); once streaming has
// begun it returns a transcript, possibly empty: after a break, the text the
// server had recognised before it, at once (no more audio is taken).
// `config` must outlive the run.
runtime::Task<Result<std::string>> volc_stream_transcribe(const VolcStreamConfig& config,
                                                          runtime::Receiver<audio::AudioFrame> frames,
                                                          VolcTransportOptions transport = {},
                                                          VolcStreamBroken on_broken = {});

}  // namespace talvo::stt
