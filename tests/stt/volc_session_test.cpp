// The streaming session against a fake recognizer on loopback: both
// handshakes, the frames sent around the frame boundary, the receiver's
// text, every outcome of the acknowledgement, early ends, the time limits
// (on a scaled clock) and TLS checks before anything is sent.
#include "stt/volc_session.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/json_value.hpp"
#include "fake_volc_server.hpp"
#include "base/logging.hpp"
#include "runtime/runtime.hpp"
#include "stt/ws_client.hpp"

namespace talvo::stt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeVolcServer;
using testing::FrameKind;
using testing::Step;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Filter for messages(). Records that other targets write are left out, which keeps the exact-list
// checks on the error level from depending on them.
constexpr std::string_view kTarget = "talvo_lib::stt::volc_asr";
// Both secrets are distinctive strings, so finding one in a log record can only mean that the
// credential itself was written there.
constexpr const char* kAccessToken = "access-secret-7f3a";
constexpr const char* kBearer = "bearer-secret-91c2";
// Limits of 10 s become 200 ms: long enough for a loopback connection under
// load, short enough that no test waits for real.
constexpr double kFastClock = 0.02;
// Limits of 10 s become 1 s and the 5 s to send a frame 500 ms, which a busy
// machine's scheduling does not reach on loopback.
constexpr double kSteadyClock = 0.1;

// Sets the app id and access token and leaves bearer_token at its default. That choice makes the
// session send the vendor headers and no Authorization header.
VolcStreamConfig direct_config(const std::string& endpoint) {
    VolcStreamConfig c;
    c.app_id = "app-1";
    c.access_token = kAccessToken;
    c.resource_id = "volc.seedasr.sauc.duration";
    c.language = "zh-CN";
    c.hotwords = {"talvo"};
    c.endpoint = endpoint;
    return c;
}

// Assigning bearer_token selects the relay handshake even when the string is empty: an empty token
// still yields an Authorization header. No app id or access token is set here.
VolcStreamConfig relay_config(const std::string& endpoint, std::string token = kBearer) {
    VolcStreamConfig c;
    c.resource_id = "volc.seedasr.sauc.duration";
    c.language = "en-US";
    c.endpoint = endpoint;
    c.bearer_token = std::move(token);
    return c;
}

// A sine of amplitude 0.5 whose phase depends on i + offset alone. Blocks cut at different offsets
// therefore join into exactly the values that one long call returns, and a test can compare sent
// frames with samples(total) bit for bit.
std::vector<float> samples(std::size_t n, std::size_t offset = 0) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * std::sin(static_cast<float>(i + offset) * 0.01f);
    return s;
}

// `total` samples in blocks of `block` (the last one shorter).
std::vector<audio::AudioFrame> blocks(std::size_t total, std::size_t block = 1000) {
    // A total of zero gives no blocks, which stands for a recording without audio. The block size
    // must not be zero, or the loop would never advance.
    std::vector<audio::AudioFrame> out;
    for (std::size_t at = 0; at < total; at += block) {
        // The minimum trims the last block: 6401 samples in blocks of 700 give nine full blocks,
        // 6300 samples, and one of 101. Passing `at` as the offset continues the waveform across
        // blocks.
        out.push_back({samples(std::min(block, total - at), at), kVolcSampleRate, 0});
    }
    return out;
}

// Runs one session over frames that are all queued before it starts, as
// audio captured while connecting is.
Result<std::string> run(runtime::Runtime& rt, const VolcStreamConfig& config, std::vector<audio::AudioFrame> frames,
                        VolcTransportOptions transport = {}) {
    // The channel has to be unbounded because the frames are queued before anything receives them.
    // Moving the sender into a scope that ends at once closes the channel, and this is how the
    // session learns that the audio is over; with a live sender it would go on waiting for more.
    auto [tx, rx] = runtime::unbounded_channel<audio::AudioFrame>();
    for (auto& f : frames) tx.try_send(f);
    { auto gone = std::move(tx); }
    // Blocks the test thread until the session has returned, so the caller's config stays alive
    // for the whole run.
    return rt.block_on(volc_stream_transcribe(config, std::move(rx), std::move(transport)));
}

// Matches one level exactly, not that level and those above it, and keeps the order of the
// records. ElementsAre on the result therefore also proves that nothing else was logged at that
// level.
std::vector<std::string> messages(const log::ScopedCapture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.target == kTarget && r.level == level) out.push_back(r.message);
    }
    return out;
}

// Unlike messages(), this looks at records of every target and level and at field values too,
// because a secret must not appear in any of them. An empty needle would match the first record,
// so callers must not pass one.
bool logged_anywhere(const log::ScopedCapture& capture, std::string_view needle) {
    for (const auto& r : capture.records()) {
        if (r.message.find(needle) != std::string::npos) return true;
        for (const auto& [n, v] : r.fields) {
            if (v.find(needle) != std::string::npos) return true;
        }
    }
    return false;
}

// Polls in real time, whatever time scale the runtime uses. The predicate runs on the test thread
// while session and server threads work, so it may read only state that is safe to read
// concurrently.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep or
    // while the thread was not scheduled.
    return pred();
}

// The pointers refer into rec.frames, so the recording must outlive the result. Passing a
// temporary works only where the result is used up within the same expression, as in the checks
// for emptiness or size.
std::vector<const testing::ClientFrame*> of_kind(const testing::Recorded& rec, FrameKind kind) {
    std::vector<const testing::ClientFrame*> out;
    for (const auto& f : rec.frames) {
        if (f.kind == kind) out.push_back(&f);
    }
    return out;
}

// Sequence number 1 with an empty JSON object: it answers the start request but carries no text
// that could be taken for a transcript.
Bytes ack() { return testing::result_frame(1, "{}"); }

// Acknowledges, then answers the last audio frame with a final text.
std::vector<Step> answer_final(const std::string& text) {
    // The fake server works through the steps in order, so the final text cannot leave before the
    // last audio frame has come in. The sequence number is negative, as for the other final
    // results in these tests; partial results use positive numbers.
    return {Step::read_start(), Step::send(ack()), Step::read_until_last(), Step::send(testing::text_frame(-2, text))};
}

// ---- Handshakes ---------------------------------------------------------------

TEST(VolcSession, DirectHandshakeSendsTheFourVendorHeadersInOrderAndNoBearer) {
    // Declared before the server and the runtime, so it records from the start and, since locals
    // are destroyed in reverse order, is still there when those two shut down.
    log::ScopedCapture capture;
    FakeVolcServer server({.script = answer_final("ok")});
    runtime::Runtime rt({.worker_threads = 2});
    const auto config = direct_config(server.url());
    // 8000 samples are half a second at 16 kHz: two whole frames of 3200 and a last one of 1600.
    // That is above the 0.3 s minimum, so a last frame is sent and the scripted answer follows.
    ASSERT_EQ(run(rt, config, blocks(8000)).value(), "ok");
    const auto rec = server.finish();

    EXPECT_EQ(rec.target, "/api");
    EXPECT_EQ(rec.header("X-Api-App-Key"), "app-1");
    EXPECT_EQ(rec.header("X-Api-Access-Key"), kAccessToken);
    EXPECT_EQ(rec.header("X-Api-Resource-Id"), "volc.seedasr.sauc.duration");
    EXPECT_FALSE(rec.header("Authorization"));
    const auto id = rec.header("X-Api-Connect-Id");
    ASSERT_TRUE(id);
    // The shape of a random UUID: the third group starts with the version digit 4 and the fourth
    // with one of the variant digits 8, 9, a or b.
    EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Order is visible only in the raw request. A name that is missing gives npos, the largest
    // position, which would satisfy the last comparison; the assertion on the id above rules that
    // out for X-Api-Connect-Id.
    const auto at = [&](const char* name) { return rec.raw_request.find(name); };
    EXPECT_LT(at("X-Api-App-Key"), at("X-Api-Access-Key"));
    EXPECT_LT(at("X-Api-Access-Key"), at("X-Api-Resource-Id"));
    EXPECT_LT(at("X-Api-Resource-Id"), at("X-Api-Connect-Id"));

    // The logged id must be the one that went out in the header, so that a log line can be matched
    // to its connection.
    EXPECT_THAT(messages(capture, log::Level::Info),
                ::testing::Contains("Volc ASR streaming: connecting endpoint=" + server.url() +
                                    " resource=volc.seedasr.sauc.duration connect_id=" + *id));
    EXPECT_FALSE(logged_anywhere(capture, kAccessToken));
    EXPECT_TRUE(rec.problems.empty()) << rec.problems.front();
}

TEST(VolcSession, RelayHandshakeSendsOnlyTheBearerTokenEvenWhenItIsEmpty) {
    // HTTP drops the space that ends a field value, so an empty token
    // arrives as the bare scheme.
    for (const auto& [token, sent] : std::vector<std::pair<std::string, std::string>>{
             {kBearer, std::string("Bearer ") + kBearer}, {"", "Bearer"}}) {
        log::ScopedCapture capture;
        FakeVolcServer server({.script = answer_final("ok")});
        runtime::Runtime rt({.worker_threads = 2});
        ASSERT_EQ(run(rt, relay_config(server.url(), token), blocks(8000)).value(), "ok");
        const auto rec = server.finish();

        EXPECT_EQ(rec.header("Authorization"), sent);
        // relay_config sets a resource id as well, yet on this path it must not turn into an
        // X-Api- header.
        for (const auto& [name, value] : rec.headers) EXPECT_FALSE(name.starts_with("X-Api-")) << name;
        // An empty token would be found in the first record, so the search makes sense only for
        // the real one.
        if (!token.empty()) {
            EXPECT_FALSE(logged_anywhere(capture, token));
        }
    }
}

// A line feed inside a value would end the header line early and turn the rest into a header of
// its own, so such values have to be refused before a request is built.
TEST(VolcSession, RefusedHeaderValuesFailBeforeAnyConnection) {
    struct Row {
        const char* what;
        VolcStreamConfig config;
    };
    // One server serves all three rows, since none of them should reach it. Its script would
    // answer "never", a text that no run may return.
    FakeVolcServer server({.script = answer_final("never")});
    auto line_feed = direct_config(server.url());
    line_feed.app_id = "app\n1";
    auto control = direct_config(server.url());
    // The explicit length counts the three letters and the control byte after them.
    control.access_token = std::string("tok\x01", 4);
    auto del = relay_config(server.url(), "tok\x7f");
    runtime::Runtime rt({.worker_threads = 2});
    for (const Row& row : {Row{"line feed in app id", line_feed}, Row{"control byte in token", control},
                           Row{"DEL in bearer token", del}}) {
        auto r = run(rt, row.config, blocks(8000));
        ASSERT_FALSE(r.ok()) << row.what;
        EXPECT_EQ(r.error().display(), "STT error: Invalid header value: failed to parse header value") << row.what;
    }
    // Checked after all three runs: the errors alone would not show that the values were rejected
    // before a request went out.
    EXPECT_FALSE(server.finish(50ms).got_request);
}

TEST(VolcSession, HeaderValuesTakeTabAndPrintableAsciiOnly) {
    // Covers the accepted range at its edges: tab, space as the lowest printable character and ~
    // as the highest. An empty value is valid too, which the empty bearer token relies on.
    EXPECT_EQ(volc_header_value("a\tb ~!").value(), "a\tb ~!");
    EXPECT_EQ(volc_header_value("").value(), "");
    // The single bytes sit next to the accepted ones: 0x08 and 0x0a on either side of tab, 0x1f
    // just below space, 0x7f just above ~. NUL is built with a count because a literal would end
    // at it. The last strings are UTF-8 text, whose bytes are all above 0x7f; two of them are
    // characters that look blank.
    for (const std::string& bad : {std::string(1, '\0'), std::string("\x08"), std::string("\x0a"),
                                  std::string("\x1f"), std::string("\x7f"), std::string("\x80"), std::string("\xff"),
                                  std::string("密钥"), std::string("\u3164"), std::string("\u2800")}) {
        // The leading x puts the bad byte after a good one, so a check of the first character
        // alone would not pass. The number printed on failure can be negative where char is
        // signed: 0x80 shows as -128.
        EXPECT_FALSE(volc_header_value("x" + bad).ok()) << static_cast<int>(bad[0]);
    }
}

TEST(VolcSession, UnusableAddressesFailAsBuildErrors) {
    runtime::Runtime rt({.worker_threads = 2});
    // Each address has one defect: a foreign scheme, no host, a port above 65535, a space in the
    // path, no scheme at all. The credentials are valid, so the address is the only possible cause
    // of the failure.
    for (const auto& [endpoint, detail] : std::vector<std::pair<std::string, std::string>>{
             {"http://example.test/", "URL scheme not supported: http"},
             {"ws://:80/", "empty host"},
             {"ws://127.0.0.1:99999/", "invalid port number"},
             {"wss://host/a b", "invalid character in URL"},
             {"example.test", "relative URL without a base"},
         }) {
        auto r = run(rt, direct_config(endpoint), blocks(8000));
        ASSERT_FALSE(r.ok()) << endpoint;
        EXPECT_EQ(r.error().display(), "STT error: Build WS request: " + detail);
    }
}

TEST(WsUrl, SchemeHostPortAndTarget) {
    struct Row {
        const char* address;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    // The rows fix the defaults and what is left untouched: port 443 for wss and 80 for ws, a
    // scheme in capitals accepted while the host keeps its case, a missing path sent as "/" also
    // in front of a query, percent escapes not decoded, and the brackets of an IPv6 address
    // removed from the host.
    for (const Row& row : {
             Row{"wss://openspeech.example/api/v3/sauc", true, "openspeech.example", 443, "/api/v3/sauc"},
             Row{"ws://127.0.0.1:8080/v1/asr/volc?resource_id=a%20b", false, "127.0.0.1", 8080,
                 "/v1/asr/volc?resource_id=a%20b"},
             Row{"WSS://Host.example", true, "Host.example", 443, "/"},
             Row{"ws://h?x=1", false, "h", 80, "/?x=1"},
             Row{"ws://[::1]:9/x", false, "::1", 9, "/x"},
         }) {
        auto url = ws::parse_url(row.address);
        ASSERT_TRUE(url.ok()) << row.address;
        EXPECT_EQ(url->tls, row.tls) << row.address;
        EXPECT_EQ(url->host, row.host) << row.address;
        EXPECT_EQ(url->port, row.port) << row.address;
        EXPECT_EQ(url->target, row.target) << row.address;
    }
}

TEST(VolcSession, TheServersLogIdIsLoggedWhenItIsPlainText) {
    // Tab counts as plain text, as it does in header values. An id with a byte outside ASCII and a
    // missing id both show as n/a, and neither keeps the session from running.
    for (const auto& [sent, shown] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"021abc-\tdef", "021abc-\tdef"}, {"id\x80", "n/a"}, {std::nullopt, "n/a"}}) {
        log::ScopedCapture capture;
        FakeVolcServer server({.log_id = sent, .script = answer_final("ok")});
        runtime::Runtime rt({.worker_threads = 2});
        ASSERT_TRUE(run(rt, direct_config(server.url()), blocks(8000)).ok());
        EXPECT_THAT(messages(capture, log::Level::Info),
                    ::testing::Contains("Volc ASR streaming: connected logid=" + shown));
    }
}

TEST(VolcSession, ARefusedHandshakeFailsWithItsStatus) {
    log::ScopedCapture capture;
    // The server answers the upgrade with an HTTP error instead of accepting it, so the session
    // ends before the start request. The status must reach both the caller's error and the log.
    FakeVolcServer server({.handshake = FakeVolcServer::Handshake::Reject401});
    runtime::Runtime rt({.worker_threads = 2});
    auto r = run(rt, relay_config(server.url()), blocks(8000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "STT error: WebSocket connect failed: HTTP error: 401 Unauthorized");
    // ElementsAre demands a single error record, so the same failure must not be logged a second
    // time further up.
    EXPECT_THAT(messages(capture, log::Level::Error),
                ::testing::ElementsAre("Volc ASR streaming: WebSocket connect failed: HTTP error: 401 Unauthorized"));
}

// ---- Streaming ----------------------------------------------------------------

TEST(VolcSession, PartialTextsAreReplacedAndOnlyTheFinalTextIsReturned) {
    log::ScopedCapture capture;
    // Reading one audio frame before each partial text ties the texts to the progress of the
    // stream. Result 3 has an empty text, which must count as no text and is logged as None. Each
    // text is the whole transcript so far, so joining them would repeat words.
    FakeVolcServer server({.script = {
                               Step::read_start(),
                               Step::send(ack()),
                               Step::read_audio(1),
                               Step::send(testing::text_frame(2, "你")),
                               Step::read_audio(1),
                               Step::send(testing::result_frame(3, R"({"result":{"text":""}})")),
                               Step::send(testing::text_frame(4, "你好")),
                               Step::read_until_last(),
                               Step::send(testing::result_frame(-5, R"({"result":{"text":"你好, \"世界\""}})", true)),
                           }});
    runtime::Runtime rt({.worker_threads = 2});
    const auto config = direct_config(server.url());
    // Blocks of 1000 do not line up with frames of 3200: the first frame takes three blocks and
    // 200 samples of the fourth. The session has to join and split blocks without losing or
    // repeating a sample.
    const auto frames = blocks(10000);
    ASSERT_EQ(run(rt, config, frames).value(), "你好, \"世界\"");
    const auto rec = server.finish();
    EXPECT_TRUE(rec.problems.empty()) << rec.problems.front();

    // The start request, three whole frames, then the rest as the last frame.
    ASSERT_EQ(rec.frames.size(), 5u);
    EXPECT_EQ(rec.frames[0].kind, FrameKind::Start);
    // Built from the same config and rate, so this checks that the session sends the request
    // unchanged; the content of the request is not examined here.
    EXPECT_EQ(rec.frames[0].json, json::to_compact(volc_full_client_request(config, 16000)));
    const std::vector<float> all = samples(10000);
    // Frame i covers samples i * 3200 up to (i + 1) * 3200, so the three whole frames reach 9600
    // and leave 400 of the 10000 for the last one.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.frames[1 + i].bytes,
                  encode_audio_frame(AudioFrameKind::AudioOnly, std::span(all).subspan(i * 3200, 3200)));
    }
    EXPECT_EQ(rec.frames[4].bytes, encode_audio_frame(AudioFrameKind::Last, std::span(all).subspan(9600)));
    EXPECT_TRUE(rec.client_closed);

    const auto debug = messages(capture, log::Level::Debug);
    EXPECT_THAT(debug, ::testing::Contains("Volc ASR streaming: got ACK seq=1"));
    EXPECT_THAT(debug, ::testing::Contains("Volc ASR streaming: recv seq=3 text=None"));
    // Chars are Unicode characters, not bytes: four Chinese characters, a comma, a space and two
    // quotes make 8, while the UTF-8 text is 16 bytes long.
    EXPECT_THAT(debug, ::testing::Contains("Volc ASR streaming: recv seq=-5 text=Some(8 chars)"));
    const auto trace = messages(capture, log::Level::Trace);
    EXPECT_THAT(trace, ::testing::Contains("Volc ASR streaming: recv seq=-5 text=\"你好, \\\"世界\\\"\""));
    EXPECT_THAT(trace, ::testing::Contains("Volc ASR streaming: transcript=\"你好, \\\"世界\\\"\""));
    const auto info = messages(capture, log::Level::Info);
    // The measured time varies, so only the prefix is compared. Four results follow the
    // acknowledgement, but the first response is reported once.
    EXPECT_EQ(std::count_if(info.begin(), info.end(),
                            [](const std::string& m) { return m.starts_with("Volc ASR streaming: asr_first_response_ms="); }),
              1);
    EXPECT_THAT(info, ::testing::Contains("Volc ASR streaming: audio ended, total=10000 samples (0.6s), remaining=400 samples"));
    EXPECT_THAT(info, ::testing::Contains("Volc ASR streaming: transcript (8 chars)"));
    // What was said stays out of the log below TRACE.
    for (const auto& m : debug) EXPECT_EQ(m.find("世界"), std::string::npos) << m;
    // The search text has no quotes in it, so the escaping used in the log could not hide a leaked
    // transcript.
    for (const auto& m : info) EXPECT_EQ(m.find("世界"), std::string::npos) << m;
}

TEST(VolcSession, FramesAroundTheFrameBoundaryAndTheShortestRecording) {
    struct Row {
        std::size_t total;
        std::size_t audio_frames;
        std::optional<std::size_t> last_samples;  // none: too short, no last frame
    };
    // The minimum is 4800 samples, 0.3 s at 16 kHz. At 4799 one whole frame has already gone out,
    // but the other 1599 samples are dropped and no last frame follows. At 6400 the whole frames
    // use up the audio, and the last frame must still be sent, empty, to mark the end. At 6401 it
    // carries a single sample.
    for (const Row& row : {Row{0, 0, std::nullopt}, Row{4799, 1, std::nullopt}, Row{4800, 1, 1600},
                           Row{6400, 2, 0}, Row{6401, 2, 1}}) {
        log::ScopedCapture capture;
        FakeVolcServer server({.script = answer_final("done")});
        runtime::Runtime rt({.worker_threads = 2});
        // 700 does not divide 3200, so a frame is completed in the middle of a block: four blocks
        // give 2800 samples and the fifth supplies the missing 400.
        auto r = run(rt, direct_config(server.url()), blocks(row.total, 700));
        ASSERT_TRUE(r.ok()) << row.total;
        // Without a last frame the scripted server never gets to its answer, so the result is an
        // empty text and still a success.
        EXPECT_EQ(*r, row.last_samples ? "done" : "") << row.total;
        const auto rec = server.finish();
        EXPECT_TRUE(rec.problems.empty()) << rec.problems.front();
        const auto audio = of_kind(rec, FrameKind::Audio);
        EXPECT_EQ(audio.size(), row.audio_frames) << row.total;
        for (const auto* f : audio) EXPECT_EQ(f->samples, kVolcChunkSamples);
        const auto last = of_kind(rec, FrameKind::LastAudio);
        if (row.last_samples) {
            ASSERT_EQ(last.size(), 1u) << row.total;
            EXPECT_EQ(last[0]->samples, *row.last_samples) << row.total;
        } else {
            EXPECT_TRUE(last.empty()) << row.total;
        }
        // Too short or not, the client ends with its closing handshake.
        EXPECT_TRUE(rec.client_closed) << row.total;
    }
}

TEST(VolcSession, AnEmptyLastFrameIsEightBytesAndTooShortAudioIsLoggedExactly) {
    {
        FakeVolcServer server({.script = answer_final("x")});
        runtime::Runtime rt({.worker_threads = 2});
        // Two blocks of exactly one frame each, so nothing is left over when the audio ends.
        ASSERT_TRUE(run(rt, direct_config(server.url()), blocks(6400, 3200)).ok());
        const auto rec = server.finish();
        const auto last = of_kind(rec, FrameKind::LastAudio);
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0]->bytes, (Bytes{0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    }
    // The first half runs in its own scope, so its session, server and runtime are gone before
    // this capture starts.
    log::ScopedCapture capture;
    FakeVolcServer server({.script = answer_final("x")});
    runtime::Runtime rt({.worker_threads = 2});
    ASSERT_EQ(run(rt, direct_config(server.url()), blocks(4799)).value(), "");
    // 4799 samples last 0.29994 s. Both messages round that up to the minimum itself, so the
    // decision has to be made on the exact length and not on the printed one.
    EXPECT_THAT(messages(capture, log::Level::Info),
                ::testing::Contains("Volc ASR streaming: audio ended, total=4799 samples (0.3s), remaining=1599 samples"));
    EXPECT_THAT(messages(capture, log::Level::Debug),
                ::testing::Contains("Volc ASR streaming: skipping 0.30s (too short, min 0.3s)"));
    EXPECT_THAT(messages(capture, log::Level::Info), ::testing::Not(::testing::Contains(HasSubstr("transcript="))));
}

// ---- The acknowledgement --------------------------------------------------------

TEST(VolcSession, WhatTheServerAnswersToTheStartRequest) {
    struct Row {
        const char* what;
        std::vector<Step> answer;
        std::optional<std::string> error;  // none: streaming goes on
    };
    // Only a close, an error frame or a malformed frame in place of the acknowledgement fails the
    // run. A text message or a ping is no reason to stop, so the session goes on to stream.
    const std::vector<Row> rows = {
        // The pause lets the client's send complete before the connection
        // ends; otherwise the send itself may be what fails.
        {"close", {Step::pause(50), Step::close()}, "STT error: Server closed connection after full client request"},
        {"error frame", {Step::send(testing::error_frame(45000001, "invalid app key"))},
         "STT error: Volc ASR server error 45000001: invalid app key"},
        {"malformed frame", {Step::send({0x11, 0x90, 0x10})}, "STT error: Server frame too short: 3 bytes"},
        {"text message", {Step::send_text("hello")}, std::nullopt},
        {"ping", {Step::ping()}, std::nullopt},
    };
    for (const Row& row : rows) {
        std::vector<Step> script = {Step::read_start()};
        script.insert(script.end(), row.answer.begin(), row.answer.end());
        // Rows that go on streaming need a server that still plays its part, or the run would wait
        // for a final result until its time limit.
        if (!row.error) {
            script.push_back(Step::read_until_last());
            script.push_back(Step::send(testing::text_frame(-1, "streamed")));
        }
        FakeVolcServer server({.script = script});
        runtime::Runtime rt({.worker_threads = 2});
        auto r = run(rt, relay_config(server.url()), blocks(8000));
        if (row.error) {
            ASSERT_FALSE(r.ok()) << row.what;
            EXPECT_EQ(r.error().display(), *row.error) << row.what;
            // The audio was queued before the session started, so an empty list shows that it is
            // held back until the start request has been answered.
            EXPECT_TRUE(of_kind(server.finish(), FrameKind::Audio).empty()) << row.what;
        } else {
            ASSERT_TRUE(r.ok()) << row.what << ": " << r.error().display();
            EXPECT_EQ(*r, "streamed") << row.what;
        }
    }
}

TEST(VolcSession, AStreamThatEndsInsteadOfAcknowledgingStillStreams) {
    // Differs from the "close" row above only in how the connection ends: a close is an error at
    // this point, while a dropped stream lets the run go on and finish with an empty text.
    FakeVolcServer server({.script = {Step::read_start(), Step::pause(50), Step::drop()}});
    runtime::Runtime rt({.worker_threads = 2});
    auto r = run(rt, relay_config(server.url()), blocks(8000));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, "");
}

// ---- Ends while streaming ---------------------------------------------------------

TEST(VolcSession, AServerErrorWhileStreamingIsLoggedAndTheKeptTextReturned) {
    log::ScopedCapture capture;
    FakeVolcServer server({.script = {Step::read_start(), Step::send(ack()), Step::read_audio(1),
                                      Step::send(testing::text_frame(2, "partial")),
                                      Step::send(testing::error_frame(55000000, "internal error"))}});
    runtime::Runtime rt({.worker_threads = 2});
    // The run succeeds although the server reported an error: once streaming has begun, the text
    // received so far is worth more to the caller than the failure, which goes to the log as a
    // warning.
    EXPECT_EQ(run(rt, direct_config(server.url()), blocks(8000)).value(), "partial");
    EXPECT_THAT(messages(capture, log::Level::Warn),
                ::testing::Contains("Volc ASR streaming: unusable server frame: Volc ASR server error 55000000: "
                                    "internal error"));
}

TEST(VolcSession, AServerThatLeavesEarlyLeavesItsLastText) {
    for (const Step& leave : {Step::close(), Step::drop()}) {
        log::ScopedCapture capture;
        // Leaving after 0.4 s of audio, so the recording is long enough
        // however many frames get out before sending fails; the pause lets
        // the text arrive before a dropped connection resets the stream.
        FakeVolcServer server({.script = {Step::read_start(), Step::send(ack()), Step::read_audio(2),
                                          Step::send(testing::text_frame(2, "early")), Step::pause(50), leave}});
        runtime::Runtime rt({.worker_threads = 2});
        // 64000 samples are twenty frames, far more than the two the server reads before it
        // leaves, so the connection ends with most of the recording unread.
        EXPECT_EQ(run(rt, direct_config(server.url()), blocks(64000, 3200)).value(), "early");
        // Only an orderly close is announced by the peer and so has this log line; for a dropped
        // connection only the returned text is checked.
        if (leave.kind == Step::Kind::Close) {
            EXPECT_THAT(messages(capture, log::Level::Debug),
                        ::testing::Contains("Volc ASR streaming: server closed connection"));
        }
    }
}

TEST(VolcSession, AnOversizedServerMessageEndsTheReceiverWithoutGrowingMemory) {
    log::ScopedCapture capture;
    // One byte over the limit, the smallest message that must be refused. The text sent before it
    // has to survive.
    FakeVolcServer server({.script = {Step::read_start(), Step::send(ack()),
                                      Step::send(testing::text_frame(2, "before")),
                                      Step::send(Bytes(kVolcMaxServerMessageBytes + 1, 0x20))}});
    runtime::Runtime rt({.worker_threads = 2});
    EXPECT_EQ(run(rt, direct_config(server.url()), blocks(8000)).value(), "before");
    const auto warn = messages(capture, log::Level::Warn);
    // Logged as a receive error and not as an unusable frame, so the message is refused while it
    // is read and not handed on for parsing. The rest of the line is left open.
    EXPECT_TRUE(std::any_of(warn.begin(), warn.end(), [](const std::string& m) {
        return m.starts_with("Volc ASR streaming: recv error: ");
    }));
}

// ---- Breaks are told at once ---------------------------------------------------------

// What a run reported as its break, and when.
struct Breaks {
    // The sink runs on a thread of the runtime while the test thread polls seen(), so both take
    // the lock.
    std::mutex m;
    std::vector<std::string> reasons;
    // The callback keeps a pointer to this object, which therefore has to outlive the run. The
    // tests wait for their session to end before it goes out of scope.
    VolcStreamBroken sink() {
        return [this](AppError why) {
            std::lock_guard lock(m);
            reasons.push_back(why.display());
        };
    }
    // Returns a copy made under the lock, so the caller can inspect it while further reports may
    // still come in.
    std::vector<std::string> seen() {
        std::lock_guard lock(m);
        return reasons;
    }
};

// A stream that breaks while the audio still flows is reported before the
// capture ends (the user is still speaking), once, with the server's reason;
// the run then hands back the text kept before the break. A stream that
// ends with its final result reports nothing.
TEST(VolcSession, ABreakWhileTheAudioFlowsIsToldAtOnceAndTheKeptTextReturned) {
    struct Row {
        const char* what;
        std::vector<Step> script;
        std::optional<std::string> reason;
        std::string text;
    };
    const Row rows[] = {
        {"a server error frame",
         {Step::read_start(), Step::send(ack()), Step::read_audio(1), Step::send(testing::text_frame(2, "partial")),
          Step::send(testing::error_frame(55000000, "internal error"))},
         "STT error: Volc ASR server error 55000000: internal error",
         "partial"},
        {"a close",
         {Step::read_start(), Step::send(ack()), Step::read_audio(1), Step::send(testing::text_frame(2, "early")),
          Step::pause(50), Step::close()},
         "STT error: Server closed connection before the final result",
         "early"},
    };
    for (const Row& row : rows) {
        FakeVolcServer server({.script = row.script});
        runtime::Runtime rt({.worker_threads = 2});
        const auto config = direct_config(server.url());
        Breaks breaks;
        auto [tx, rx] = runtime::unbounded_channel<audio::AudioFrame>();
        // Spawned instead of run to its end, because the test has to hold the sender open while
        // the stream breaks. Otherwise a report made only after the audio had ended would pass as
        // well.
        auto session = rt.spawn(volc_stream_transcribe(config, std::move(rx), {}, breaks.sink()));
        for (auto& f : blocks(8000)) tx.try_send(f);
        // The sender is still alive here, so the report cannot have been caused by the end of the
        // audio.
        EXPECT_TRUE(eventually([&] { return !breaks.seen().empty(); })) << row.what;
        { auto gone = std::move(tx); }
        auto r = session.blocking_join();
        // Two results are nested: the outer one tells whether the task ran to its end, the inner
        // one is what the session returned.
        ASSERT_TRUE(r.ok() && r.value().ok()) << row.what;
        EXPECT_EQ(r.value().value(), row.text) << row.what;
        // Exactly one reason: the end of the audio and the end of the run that follow must not
        // report the break again.
        EXPECT_THAT(breaks.seen(), ::testing::ElementsAre(*row.reason)) << row.what;
        // No last frame after a break.
        EXPECT_TRUE(of_kind(server.finish(5s), FrameKind::LastAudio).empty()) << row.what;
    }

    // The opposite case: the connection ends here as well, but after its final result, so the sink
    // must stay silent.
    FakeVolcServer whole({.script = answer_final("all of it")});
    runtime::Runtime rt({.worker_threads = 2});
    Breaks none;
    auto [tx, rx] = runtime::unbounded_channel<audio::AudioFrame>();
    for (auto& f : blocks(8000)) tx.try_send(f);
    { auto gone = std::move(tx); }
    const auto config = direct_config(whole.url());
    EXPECT_EQ(rt.block_on(volc_stream_transcribe(config, std::move(rx), {}, none.sink())).value(), "all of it");
    EXPECT_TRUE(none.seen().empty());
}

// A peer that stops reading breaks the stream at the send limit: the run
// reports it and returns at once, while the capture still has audio to give.
TEST(VolcSession, ASendPastItsLimitBreaksTheStreamAndTheRunReturnsAtOnce) {
    // The server stops reading after the acknowledgement, and its small receive buffer makes the
    // client's writes stall sooner.
    FakeVolcServer server({.script = {Step::read_start(), Step::send(ack()), Step::stop_reading()},
                           .receive_buffer = 4096});
    // The 5 s send limit lasts 500 ms on this clock, while the messages go on naming the unscaled
    // limit.
    runtime::Runtime rt({.worker_threads = 2, .time_scale = kSteadyClock});
    const auto config = direct_config(server.url());
    Breaks breaks;
    // 600 blocks of one second are 9,600,000 samples or 3000 whole frames. The sender stays in
    // scope until the test ends, so only the break can make the run return.
    auto [tx, rx] = runtime::unbounded_channel<audio::AudioFrame>();
    // Ten minutes: far more than the socket buffers take.
    for (auto& f : blocks(16000 * 600, 16000)) tx.try_send(f);
    // Returns with the capture side still open (`tx` lives on).
    auto r = rt.block_on(volc_stream_transcribe(config, std::move(rx), {}, breaks.sink()));
    // A failed send does not fail the run. The server never sent a text, so the kept one is empty;
    // the reason reaches the caller through the sink.
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, "");
    EXPECT_THAT(breaks.seen(), ::testing::ElementsAre("STT error: Audio could not be sent: no room to send for 5s: "
                                                      "the server stopped reading"));
}

// ---- Time limits (on a scaled clock) -------------------------------------------------

TEST(VolcSession, WithoutAFinalResultTheKeptTextIsReturnedAtTheLimit) {
    log::ScopedCapture capture;
    // The only result has a positive sequence number, so it is not final, and the script ends
    // without one.
    FakeVolcServer server({.script = {Step::read_start(), Step::send(ack()), Step::read_audio(1),
                                      Step::send(testing::text_frame(2, "kept so far"))}});
    runtime::Runtime rt({.worker_threads = 2, .time_scale = kSteadyClock});
    const auto config = direct_config(server.url());
    auto [tx, rx] = runtime::unbounded_channel<audio::AudioFrame>();
    auto session = rt.spawn(volc_stream_transcribe(config, std::move(rx)));
    for (auto& f : blocks(8000)) tx.try_send(f);
    // The audio ends only once the receiver holds the text.
    ASSERT_TRUE(eventually([&] {
        // The trace record is the only sign from outside that the text has been received. Ending
        // the audio earlier would leave it to chance whether there is a text to keep.
        const auto trace = messages(capture, log::Level::Trace);
        return std::find(trace.begin(), trace.end(), "Volc ASR streaming: recv seq=2 text=\"kept so far\"") !=
               trace.end();
    }));
    // Taken before the sender is dropped, because the limit starts to run only after that. A later
    // reading could make the wait look shorter than the limit.
    const auto ended = Clock::now();
    { auto gone = std::move(tx); }
    auto r = session.blocking_join();
    const auto waited = Clock::now() - ended;

    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().ok());
    EXPECT_EQ(r.value().value(), "kept so far");
    // The limit of 10 s lasts 1 s on this clock. The upper bound of 5 s lies below the unscaled
    // limit, so the two checks together show that the wait was neither skipped nor run on the real
    // clock.
    EXPECT_GE(waited, kVolcReceiverLimit * kSteadyClock);
    EXPECT_LT(waited, 5s);
    EXPECT_THAT(messages(capture, log::Level::Warn),
                ::testing::Contains("Volc ASR streaming: recv task timed out after 10s"));
    EXPECT_THAT(messages(capture, log::Level::Warn),
                ::testing::Contains("Volc ASR streaming: the stream broke: No final result within 10s"));
    // The receiver is stopped and the connection closed with it.
    const auto rec = server.finish(5s);
    EXPECT_TRUE(rec.client_closed);
}

TEST(VolcSession, AStartRequestThatIsNeverAnsweredFailsAtTheLimit) {
    // The server takes the start request and then stays silent with the connection open, so only
    // the time limit can end the wait. At this scale 10 s last 200 ms.
    FakeVolcServer server({.script = {Step::read_start()}});
    runtime::Runtime rt({.worker_threads = 2, .time_scale = kFastClock});
    const auto started = Clock::now();
    auto r = run(rt, direct_config(server.url()), blocks(8000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "STT error: No acknowledgement of full client request within 10s");
    EXPECT_LT(Clock::now() - started, 5s);
    // The server can finish only when its client has gone, so this shows that the failed run did
    // not leave its connection open.
    EXPECT_TRUE(eventually([&] { return server.finished(); }, 5s));
}

TEST(VolcSession, AHandshakeThatIsNeverAnsweredFailsAtTheLimit) {
    log::ScopedCapture capture;
    // The connection is accepted but the upgrade is never answered. The limit must cover this
    // phase too, and it is reported as a failed connect, unlike a missing acknowledgement.
    FakeVolcServer server({.handshake = FakeVolcServer::Handshake::Stall});
    runtime::Runtime rt({.worker_threads = 2, .time_scale = kFastClock});
    auto r = run(rt, direct_config(server.url()), blocks(8000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "STT error: WebSocket connect failed: timed out after 10s");
    EXPECT_THAT(messages(capture, log::Level::Error),
                ::testing::ElementsAre("Volc ASR streaming: WebSocket connect failed: timed out after 10s"));
    // The abandoned attempt has closed its socket.
    EXPECT_TRUE(eventually([&] { return server.finished(); }, 5s));
}

TEST(VolcSession, AnAbandonedSessionStopsItsReceiverAndClosesTheConnection) {
    FakeVolcServer server({.script = {Step::read_start(), Step::send(ack())}});
    runtime::Runtime rt({.worker_threads = 2});
    const auto config = direct_config(server.url());
    auto [tx, rx] = runtime::unbounded_channel<audio::AudioFrame>();
    auto session = rt.spawn(volc_stream_transcribe(config, std::move(rx)));
    // Exactly one frame, and the sender stays open, so the session is in the middle of the stream
    // and waiting for audio when it is aborted.
    for (auto& f : blocks(3200, 3200)) tx.try_send(f);
    // snapshot() reads the recording while the server is still running. Waiting for the frame
    // makes sure that the receiver has been started before the abort.
    ASSERT_TRUE(eventually([&] { return of_kind(server.snapshot(), FrameKind::Audio).size() == 1; }));

    session.abort();
    auto r = session.blocking_join();
    ASSERT_FALSE(r.ok());
    // The cancellation is the outer result, that of the task; the session itself never returned
    // one.
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(eventually([&] { return server.finished(); }, 5s));
}

struct AbandonedSend {
    bool abandoned = false;
    // Stays empty both when no send was abandoned and when the next one succeeded, so the test
    // checks `abandoned` as well.
    std::optional<std::string> next_send_error;
};

// Sends large messages to a peer that has stopped reading until one send is
// still waiting at its limit, then tries one more.
runtime::Task<AbandonedSend> abandon_a_send_the_peer_does_not_read(std::string address) {
    ws::ConnectOptions options;  // named: g++ 12 destroys a braced temporary of an awaiting statement twice
    auto connected = co_await ws::connect(ws::parse_url(address).value(), std::move(options));
    auto [write, read] = std::move(connected.value()).split();
    AbandonedSend out;
    // At most 32 messages of 4 MiB, 128 MiB in all, so the loop also ends if the peer takes
    // everything.
    for (int i = 0; i < 32 && !out.abandoned; ++i) {
        Bytes big(4u << 20, 0x5A);
        // An empty optional means that the time ran out while the send was still waiting. A send
        // that fails by itself returns a result with its error and does not count as abandoned.
        std::optional<ws::SendResult> sent = co_await runtime::timeout(100ms, write.send_binary(std::move(big)));
        out.abandoned = !sent;
    }
    if (out.abandoned) {
        // Part of the abandoned message may already be on the wire, and bytes of a new one in the
        // middle of it would ruin the framing. The message is tiny, so its size cannot be the
        // reason for the refusal.
        ws::SendResult next = co_await write.send_binary(Bytes(3, 0x01));
        out.next_send_error = std::move(next.error);
    }
    co_return out;
}

TEST(WsClient, AnAbandonedSendStopsWaitingAndNoSecondWriteStartsBehindIt) {
    // Long enough to fill the loopback buffers and give up on one send.
    FakeVolcServer server({.script = {Step::pause(600)}});
    runtime::Runtime rt({.worker_threads = 2});
    const AbandonedSend r = rt.block_on(abandon_a_send_the_peer_does_not_read(server.url()));
    EXPECT_TRUE(r.abandoned);
    EXPECT_EQ(r.next_send_error, "an abandoned message is still being written");
}

// ---- TLS ----------------------------------------------------------------------------

TEST(VolcSession, StreamsOverTlsToAPeerWhoseCertificateIsTrusted) {
    // The certificate names both the host and the address, so either way of reaching the server
    // passes the name check.
    const auto cert = testing::make_test_certificate({"localhost"}, {"127.0.0.1"});
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        FakeVolcServer server({.tls = cert, .script = answer_final("secure")});
        runtime::Runtime rt({.worker_threads = 2});
        // The self-signed certificate is handed over as its own authority, since the system store
        // does not know it.
        auto r = run(rt, relay_config(server.url(host)), blocks(8000), {.trusted_ca_pem = cert.cert_pem});
        ASSERT_TRUE(r.ok()) << host << ": " << r.error().display();
        EXPECT_EQ(*r, "secure");
        const auto rec = server.finish();
        // The name goes out for SNI; an address does not.
        EXPECT_EQ(rec.sni, host == "localhost" ? "localhost" : "") << host;
        EXPECT_EQ(rec.header("Authorization"), std::string("Bearer ") + kBearer);
    }
}

TEST(VolcSession, NoTokenIsSentToAPeerThatFailsTheCertificateCheck) {
    struct Row {
        const char* what;
        testing::TestCertificate cert;
        std::string host;
        bool trust_test_cert;
        const char* reason;
    };
    // `good` matches the address and fails only for lack of trust. `other` is trusted in its rows
    // and fails only on the name or address. Each row thus tests one check alone.
    const auto good = testing::make_test_certificate({"localhost"}, {"127.0.0.1"});
    const auto other = testing::make_test_certificate({"other.example"}, {});
    for (const Row& row : {
             Row{"not in the system store", good, "127.0.0.1", false, "self-signed certificate"},
             Row{"address not in the certificate", other, "127.0.0.1", true, "IP address mismatch"},
             Row{"name not in the certificate", other, "localhost", true, "hostname mismatch"},
         }) {
        FakeVolcServer server({.tls = row.cert, .script = answer_final("never")});
        runtime::Runtime rt({.worker_threads = 2});
        VolcTransportOptions transport;
        // Left unset, the option makes the client fall back on the system store, which does not
        // contain the test certificate.
        if (row.trust_test_cert) transport.trusted_ca_pem = row.cert.cert_pem;
        auto r = run(rt, relay_config(server.url(row.host)), blocks(8000), transport);
        ASSERT_FALSE(r.ok()) << row.what;
        EXPECT_THAT(r.error().display(), HasSubstr("STT error: WebSocket connect failed: TLS handshake: "))
            << row.what;
        EXPECT_THAT(r.error().display(), HasSubstr(row.reason)) << row.what;
        // The bearer token travels in the HTTP request, so a server that got no request has not
        // seen it. The error text alone would not prove that.
        EXPECT_FALSE(server.finish().got_request) << row.what;
    }
}

}  // namespace
}  // namespace talvo::stt
