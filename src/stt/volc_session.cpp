#include "stt/volc_session.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/json_value.hpp"
#include "base/header_value.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "stt/ws_client.hpp"

namespace talvo::stt {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLog = "talvo_lib::stt::volc_asr";
// Shown when the server names no log id, or one that is not plain text.
constexpr std::string_view kNoLogId = "n/a";
constexpr std::string_view kLogIdHeader = "X-Tt-Logid";

static_assert(kVolcChunkSamples == static_cast<std::size_t>(kVolcSampleRate * 0.2));

AppError stt_error(std::string text) { return AppError::stt(std::move(text)); }

// Whole milliseconds since `start`.
long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A new version-4 UUID, lower-case, 8-4-4-4-12.
std::string new_connect_id() {
    std::random_device rd;
    std::array<std::uint8_t, 16> b;
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t r = rd();
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
    }
    return out;
}

// What is heard stays out of the log unless tracing is asked for: its
// length is enough to follow a session.
std::string optional_length(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({} chars)", scalar_count(*text)) : "None";
}

// The log id as shown: only tab and printable ASCII pass.
std::string log_id(const std::optional<std::string>& value) {
    if (!value) return std::string(kNoLogId);
    const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
    });
    return plain ? *value : std::string(kNoLogId);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Relay mode carries the bearer token alone; direct mode the vendor's four.
Result<Headers> handshake_headers(const VolcStreamConfig& config, const std::string& connect_id) {
    Headers headers;
    const auto add = [&](std::string_view name, std::string_view value) -> Result<void> {
        auto v = volc_header_value(value);
        if (!v) return fail(v.take_error());
        headers.emplace_back(name, std::move(*v));
        return {};
    };
    if (config.bearer_token) {
        if (auto r = add("Authorization", "Bearer " + *config.bearer_token); !r) return fail(r.take_error());
        return headers;
    }
    const std::pair<std::string_view, std::string_view> direct[] = {
        {"X-Api-App-Key", config.app_id},
        {"X-Api-Access-Key", config.access_token},
        {"X-Api-Resource-Id", config.resource_id},
        {"X-Api-Connect-Id", connect_id},
    };
    for (const auto& [name, value] : direct) {
        if (auto r = add(name, value); !r) return fail(r.take_error());
    }
    return headers;
}

// The first break of a run, passed on once: the session and its receiver
// both report to it.
class BreakReport {
public:
    explicit BreakReport(VolcStreamBroken on_broken) : on_broken_(std::move(on_broken)) {}
    void report(AppError why) {
        if (broken_.exchange(true)) return;
        log::warn(kLog, "Volc ASR streaming: the stream broke: {}", why.detail());
        if (on_broken_) on_broken_(std::move(why));
    }
    bool broken() const { return broken_.load(); }

private:
    VolcStreamBroken on_broken_;
    std::atomic<bool> broken_{false};
};

// Collects the server's responses until its final one (negative sequence),
// a close, an error or the end of the stream; every end but the final
// response breaks the stream. The kept text is also published on
// `kept_out`, so the session still has it when the final response never
// comes.
runtime::Task<std::string> volc_recv_task(ws::ReadHalf read, Clock::time_point started,
                                          runtime::WatchSender<std::string> kept_out,
                                          std::shared_ptr<BreakReport> breaks) {
    std::string kept;
    bool first_response_seen = false;
    for (;;) {
        ws::Message message = co_await read.next();
        switch (message.kind) {
            case ws::MessageKind::Binary: {
                auto response = parse_volc_server_frame(message.data);
                if (!response) {
                    // The stream ends here, but the server's reason must not be lost.
                    log::warn(kLog, "Volc ASR streaming: unusable server frame: {}", response.error().detail());
                    breaks->report(response.take_error());
                    co_return kept;
                }
                log::debug(kLog, "Volc ASR streaming: recv seq={} text={}", response->sequence,
                           optional_length(response->text));
                if (response->text) {
                    log::trace(kLog, "Volc ASR streaming: recv seq={} text={}", response->sequence,
                               log::debug_quoted(*response->text));
                }
                if (response->text) {
                    if (!first_response_seen) {
                        first_response_seen = true;
                        log::info(kLog, "Volc ASR streaming: asr_first_response_ms={}", elapsed_ms(started));
                    }
                    // The server's latest text is the whole transcript so far.
                    kept = std::move(*response->text);
                    kept_out.send(kept);
                }
                if (response->sequence < 0) co_return kept;
                break;
            }
            case ws::MessageKind::Close:
                log::debug(kLog, "Volc ASR streaming: server closed connection");
                breaks->report(stt_error("Server closed connection before the final result"));
                co_return kept;
            case ws::MessageKind::Error:
                log::warn(kLog, "Volc ASR streaming: recv error: {}", message.error);
                breaks->report(stt_error("WS error while streaming: " + message.error));
                co_return kept;
            case ws::MessageKind::End:
                breaks->report(stt_error("Connection ended before the final result"));
                co_return kept;
            case ws::MessageKind::Text:
            case ws::MessageKind::Ping:
            case ws::MessageKind::Pong:
                break;
        }
    }
}

// Stops the receiver when the session ends without collecting it (a run
// that is abandoned or gave up waiting), so no connection outlives its run.
struct ReceiverGuard {
    runtime::JoinHandle<std::string> handle;
    ~ReceiverGuard() {
        if (handle.valid()) handle.abort();
    }
};

runtime::Task<void> close_quietly(ws::WriteHalf& write) {
    (void)co_await write.close(kVolcCloseLimit);
}

// One message, at most kVolcSendLimit; an abandoned send finishes (or fails)
// on its own.
runtime::Task<ws::SendResult> send_bounded(ws::WriteHalf& write, std::vector<std::uint8_t> message) {
    auto sending = write.send_binary(std::move(message));
    std::optional<ws::SendResult> sent = co_await runtime::timeout(kVolcSendLimit, std::move(sending));
    if (!sent) {
        ws::SendResult late;
        late.error = fmt::format("no room to send for {}s: the server stopped reading", kVolcSendLimit.count());
        co_return late;
    }
    co_return std::move(*sent);
}

}  // namespace

Result<std::string> volc_header_value(std::string_view text) {
    if (!is_header_value(text)) return fail(stt_error("Invalid header value: failed to parse header value"));
    return std::string(text);
}

runtime::Task<Result<std::string>> volc_stream_transcribe(const VolcStreamConfig& config,
                                                          runtime::Receiver<audio::AudioFrame> frames,
                                                          VolcTransportOptions transport,
                                                          VolcStreamBroken on_broken) {
    const std::uint32_t sample_rate = kVolcSampleRate;
    const std::string connect_id = new_connect_id();

    // ---- Opening the connection
    auto url = ws::parse_url(config.endpoint);
    if (!url) co_return fail(stt_error("Build WS request: " + url.error().detail()));
    auto headers = handshake_headers(config, connect_id);
    if (!headers) co_return fail(headers.take_error());

    log::info(kLog, "Volc ASR streaming: connecting endpoint={} resource={} connect_id={}", config.endpoint,
              config.resource_id, connect_id);
    ws::ConnectOptions options;
    options.headers = std::move(*headers);
    options.trusted_ca_pem = std::move(transport.trusted_ca_pem);
    options.max_message_bytes = kVolcMaxServerMessageBytes;
    const auto connect_started = Clock::now();
    std::optional<Result<ws::Connection>> connected =
        co_await runtime::timeout(kVolcConnectLimit, ws::connect(std::move(*url), std::move(options)));
    if (!connected || !*connected) {
        const std::string why = connected ? connected->error().detail()
                                          : fmt::format("timed out after {}s", kVolcConnectLimit.count());
        log::error(kLog, "Volc ASR streaming: WebSocket connect failed: {}", why);
        co_return fail(stt_error("WebSocket connect failed: " + why));
    }
    log::info(kLog, "Volc ASR streaming: ws_connect_ms={}", elapsed_ms(connect_started));
    ws::Connection connection = std::move(**connected);
    log::info(kLog, "Volc ASR streaming: connected logid={}", log_id(connection.response_header(kLogIdHeader)));
    auto [write, read] = std::move(connection).split();

    // ---- Start request and its acknowledgement
    const std::string request = json::to_compact(volc_full_client_request(config, sample_rate));
    auto framed = encode_full_client_request(request);
    if (!framed) co_return fail(framed.take_error());
    ws::SendResult sent = co_await write.send_binary(std::move(*framed));
    if (sent.error) co_return fail(stt_error("Send full client request: " + *sent.error));

    std::optional<ws::Message> ack = co_await runtime::timeout(kVolcAckLimit, read.next());
    if (!ack) {
        co_return fail(stt_error(
            fmt::format("No acknowledgement of full client request within {}s", kVolcAckLimit.count())));
    }
    switch (ack->kind) {
        case ws::MessageKind::Binary: {
            auto response = parse_volc_server_frame(ack->data);
            if (!response) co_return fail(response.take_error());
            log::debug(kLog, "Volc ASR streaming: got ACK seq={}", response->sequence);
            break;
        }
        case ws::MessageKind::Close:
            co_return fail(stt_error("Server closed connection after full client request"));
        case ws::MessageKind::Error:
            co_return fail(stt_error("WS error after full client request: " + ack->error));
        case ws::MessageKind::Text:
        case ws::MessageKind::Ping:
        case ws::MessageKind::Pong:
        case ws::MessageKind::End:
            break;
    }

    auto breaks = std::make_shared<BreakReport>(std::move(on_broken));
    auto [kept_tx, kept_rx] = runtime::watch<std::string>(std::string());
    ReceiverGuard receiver{
        runtime::spawn(volc_recv_task(std::move(read), Clock::now(), std::move(kept_tx), breaks))};
    const auto send_failed = [&breaks](const std::string& why) {
        breaks->report(stt_error("Audio could not be sent: " + why));
    };

    // ---- Streaming the audio, until the capture ends or the stream breaks
    std::vector<float> buffer;
    std::vector<std::uint8_t> frame_bytes;
    std::uint64_t total_samples = 0;
    while (!breaks->broken()) {
        std::optional<audio::AudioFrame> frame = co_await frames.recv();
        if (!frame) break;
        buffer.insert(buffer.end(), frame->samples.begin(), frame->samples.end());
        total_samples += frame->samples.size();
        while (buffer.size() >= kVolcChunkSamples && !breaks->broken()) {
            encode_audio_frame(AudioFrameKind::AudioOnly, std::span(buffer.data(), kVolcChunkSamples), frame_bytes);
            ws::SendResult r = co_await send_bounded(write, std::move(frame_bytes));
            frame_bytes = std::move(r.buffer);
            if (r.error) {
                log::warn(kLog, "Volc ASR streaming: send error: {}", *r.error);
                send_failed(*r.error);
            } else {
                buffer.erase(buffer.begin(), buffer.begin() + kVolcChunkSamples);
            }
        }
    }

    // ---- End of the audio
    // Nothing more is taken from the capture: after a break, its own wait
    // for room ends here rather than with the connection.
    { auto done = std::move(frames); }
    const float duration = static_cast<float>(total_samples) / static_cast<float>(sample_rate);
    log::info(kLog, "Volc ASR streaming: audio ended, total={} samples ({:.1f}s), remaining={} samples", total_samples,
              duration, buffer.size());
    // What the server recognised before a break is kept however short.
    if (duration < kVolcMinAudioSeconds && !breaks->broken()) {
        log::debug(kLog, "Volc ASR streaming: skipping {:.2f}s (too short, min 0.3s)", duration);
        co_await close_quietly(write);
        receiver.handle.abort();
        (void)co_await receiver.handle.join();
        co_return std::string();
    }
    if (!breaks->broken()) {
        encode_audio_frame(AudioFrameKind::Last, buffer, frame_bytes);
        ws::SendResult r = co_await send_bounded(write, std::move(frame_bytes));
        if (r.error) {
            log::warn(kLog, "Volc ASR streaming: failed to send final frame: {}", *r.error);
            send_failed(*r.error);
        }
    }

    std::optional<runtime::JoinResult<std::string>> joined;
    if (!breaks->broken()) {
        joined = co_await receiver.handle.join_for(kVolcReceiverLimit);
        if (!joined) {
            log::warn(kLog, "Volc ASR streaming: recv task timed out after 10s");
            breaks->report(stt_error(fmt::format("No final result within {}s", kVolcReceiverLimit.count())));
        }
    }
    std::string transcript;
    if (!joined) {
        // No final result will come: what the server recognised before the
        // break is still the user's speech, and it is handed over at once.
        transcript = kept_rx.borrow();
        receiver.handle.abort();
        (void)co_await receiver.handle.join();
    } else if (!*joined) {
        log::error(kLog, "Volc ASR streaming: recv task panicked: {}", joined->error().display());
        breaks->report(stt_error("The receiver failed: " + joined->error().display()));
    } else {
        transcript = std::move(*joined).value();
    }

    co_await close_quietly(write);
    log::info(kLog, "Volc ASR streaming: transcript ({} chars)", scalar_count(transcript));
    log::trace(kLog, "Volc ASR streaming: transcript={}", log::debug_quoted(transcript));
    co_return transcript;
}

}  // namespace talvo::stt
