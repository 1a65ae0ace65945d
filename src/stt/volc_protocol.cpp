/*
 * Builds the binary frames sent to the speech service and decodes the frames it answers with. A
 * start request is assembled as JSON, gzipped and framed; audio frames carry raw 16-bit samples
 * behind the same kind of prefix, a header followed by a big-endian payload size. Server frames
 * are checked for length, split into error and result frames, unpacked when flagged as gzip and
 * reduced to a sequence number and a text. No state is kept between calls, and failures come back
 * as Stt errors.
 */
#include "stt/volc_protocol.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include "base/utf8.hpp"
#include "config/json_value.hpp"

namespace talvo::stt {
namespace {

// Header bytes 0 to 3 of the client frames.
constexpr std::array<std::uint8_t, 4> kFullClientRequestHeader = {0x11, 0x10, 0x11, 0x00};
// The high nibble of byte 1 is 2 here and 1 in the start request. Byte 2 is zero because audio is
// sent uncompressed, so its gzip nibble must stay clear.
constexpr std::array<std::uint8_t, 4> kAudioOnlyHeader = {0x11, 0x20, 0x00, 0x00};
// Differs from the ordinary audio header only in the low nibble of byte 1, which is 2 on the final
// frame.
constexpr std::array<std::uint8_t, 4> kLastAudioHeader = {0x11, 0x22, 0x00, 0x00};

// Message type 15 in the high nibble of byte 1 marks a server error frame.
constexpr std::uint8_t kErrorFrameTypeByte = 0xF0;
// Low nibble of byte 2: payload compression 1 = gzip.
constexpr std::uint8_t kGzipCompression = 0x01;
// Result and error frames: header, then two 32-bit fields, then the payload.
constexpr std::size_t kServerPrefixBytes = 12;

// gzip writer and reader both work through a buffer of this size.
constexpr std::size_t kGzipBufferBytes = 32 * 1024;
constexpr int kGzipLevel = 6;
// zlib's window bits plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipMemLevel = 8;
// "unknown" operating system, as the start request's header carries it.
constexpr int kGzipOsUnknown = 255;

// The hotword context is logged with at most this many characters.
constexpr std::size_t kContextPreviewChars = 120;

AppError stt_error(std::string text) { return AppError::stt(std::move(text)); }

// Most significant byte first, whatever the host's byte order: 3200 is written as 00 00 0C 80.
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Reads four bytes without a bounds check, so callers must first make sure that at + 4 does not
// exceed the frame size. Each byte is widened before shifting, because a plain byte would be
// promoted to signed int and a high bit could reach the sign.
std::uint32_t get_be32(std::span<const std::uint8_t> f, std::size_t at) {
    return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) | (std::uint32_t{f[at + 2]} << 8) |
           std::uint32_t{f[at + 3]};
}

// Writes exactly two bytes per sample, low byte first; `out` must have room for them. For example,
// 0.5 scales to 16383.5, truncates to 16383 (0x3FFF) and is stored as FF 3F.
void write_pcm(std::span<const float> samples, std::uint8_t* out) {
    for (float s : samples) {
        std::int16_t v = 0;
        // NaN passes through clamp unchanged and converting it to an integer is undefined, so such
        // a sample becomes silence.
        if (!std::isnan(s)) {
            // After clamping the product lies within ±32767, so the truncating
            // conversion cannot overflow and never reaches -32768.
            const float scaled = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
            v = static_cast<std::int16_t>(scaled);
        }
        const auto u = static_cast<std::uint16_t>(v);
        *out++ = static_cast<std::uint8_t>(u & 0xFF);
        *out++ = static_cast<std::uint8_t>(u >> 8);
    }
}

// The first `max_chars` characters of a UTF-8 text (whole characters only).
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Counts the bytes that start a character; continuation bytes have the form 10xxxxxx. The
        // cut falls where one character too many begins: with a limit of 2, the bytes 61 C3 A9 62
        // are cut before 62, keeping the two-byte character whole.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// Decodes UTF-8, replacing each invalid sequence by one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> b) {
    return talvo::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string zlib_text(const z_stream& zs, int rc) {
    // zlib does not set a message for every failure, so the return code is the fallback.
    if (zs.msg != nullptr) return zs.msg;
    if (rc == Z_MEM_ERROR) return "insufficient memory";
    return fmt::format("zlib error {}", rc);
}

Result<std::string> gunzip(std::span<const std::uint8_t> in) {
    z_stream zs{};
    if (const int rc = inflateInit2(&zs, kGzipWindowBits); rc != Z_OK) {
        return fail(stt_error("gunzip: " + zlib_text(zs, rc)));
    }
    // Declared only after a successful init, so inflateEnd runs on each later return and never on
    // a stream that was not set up.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::string out;
    std::array<std::uint8_t, kGzipBufferBytes> buf;
    // A frame is at most 4 GiB, which may exceed zlib's 32-bit counters.
    std::size_t offset = 0;
    for (;;) {
        // Refills only once zlib has consumed the previous piece; replacing next_in earlier would
        // drop unread input.
        if (zs.avail_in == 0 && offset < in.size()) {
            const std::size_t take = std::min<std::size_t>(in.size() - offset, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(in.data() + offset);
            zs.avail_in = static_cast<uInt>(take);
            offset += take;
        }
        zs.next_out = buf.data();
        zs.avail_out = buf.size();
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = buf.size() - zs.avail_out;
        // Checked before appending, so the output never grows past the limit however strongly the
        // input was compressed.
        if (out.size() + produced > kVolcMaxPayloadBytes) {
            return fail(stt_error(fmt::format("gunzip: decompressed payload exceeds {} bytes", kVolcMaxPayloadBytes)));
        }
        out.append(reinterpret_cast<const char*>(buf.data()), produced);
        // The first member ends the payload; anything after it is ignored.
        if (rc == Z_STREAM_END) return out;
        // With a fresh output buffer, no progress means the input ran out.
        if (rc == Z_BUF_ERROR) {
            return fail(stt_error("gunzip: unexpected end of file"));
        }
        if (rc != Z_OK) {
            return fail(stt_error("gunzip: " + (rc == Z_NEED_DICT ? std::string("invalid gzip data") : zlib_text(zs, rc))));
        }
    }
}

}  // namespace

std::vector<std::uint8_t> pcm_s16le_from_f32(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    write_pcm(samples, out.data());
    return out;
}

std::vector<std::string> volc_hotwords(const std::vector<DictionaryWord>& words) {
    // {"hotwords":[ ... ]} around entries {"word":"..."} joined by commas.
    constexpr std::size_t kWrapper = std::string_view(R"({"hotwords":[]})").size();
    constexpr std::size_t kEntry = std::string_view(R"({"word":})").size();
    std::vector<std::string> out;
    // Starts at the 15 bytes of the empty wrapper. A first word "abc" adds 9 for the entry and 5
    // for the quoted text, giving 29; a second word of that length adds 15 with its comma, giving
    // 44.
    std::size_t bytes = kWrapper;
    for (const DictionaryWord* word : most_used_first(words)) {
        // The length is taken from the serialised text, so quotes and escapes count as they will
        // be sent.
        const std::size_t more = kEntry + json::to_compact(json::Value(word->text)).size() + (out.empty() ? 0 : 1);
        if (bytes + more > kVolcHotwordContextBytes) continue;  // a shorter one may still fit
        bytes += more;
        out.push_back(word->text);
    }
    return out;
}

json::Value volc_full_client_request(const VolcStreamConfig& config, std::uint32_t sample_rate) {
    const bool has_hotwords = !config.hotwords.empty();

    json::Value request = json::Value::object();
    request["model_name"] = "bigmodel";
    request["enable_itn"] = true;
    request["enable_punc"] = true;
    // Follows the presence of hotwords, as does the corpus section below, which is left out
    // entirely when there are none.
    request["enable_ddc"] = has_hotwords;

    if (has_hotwords) {
        json::Value words = json::Value::array();
        for (const auto& word : config.hotwords) {
            json::Value entry = json::Value::object();
            entry["word"] = word;
            words.push_back(std::move(entry));
        }
        json::Value hotwords = json::Value::object();
        hotwords["hotwords"] = std::move(words);
        // The context is itself JSON held in a string, so it is serialised here and escaped again
        // when the whole request is written out. Its compact form is what volc_hotwords measures
        // against its limit.
        std::string context = json::to_compact(hotwords);
        // The words are the user's dictionary: shown only when tracing.
        spdlog::info("Volc ASR hotword corpus context prepared corpus_context_len={}", context.size());
        // The preview is a view into `context`, so it has to be logged before the string is moved
        // into the request.
        spdlog::trace("Volc ASR hotword corpus context preview={}", utf8_prefix(context, kContextPreviewChars));
        json::Value corpus = json::Value::object();
        corpus["context"] = std::move(context);
        request["corpus"] = std::move(corpus);
    }

    json::Value user = json::Value::object();
    user["uid"] = "talvo";

    json::Value audio = json::Value::object();
    audio["format"] = "pcm";
    audio["rate"] = sample_rate;
    audio["bits"] = 16;
    audio["channel"] = 1;
    audio["language"] = config.language;

    json::Value top = json::Value::object();
    top["user"] = std::move(user);
    top["audio"] = std::move(audio);
    top["request"] = std::move(request);
    return top;
}

Result<std::vector<std::uint8_t>> encode_full_client_request(std::string_view json_text) {
    z_stream zs{};
    if (const int rc = deflateInit2(&zs, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel, Z_DEFAULT_STRATEGY);
        rc != Z_OK) {
        return fail(stt_error("gzip write: " + zlib_text(zs, rc)));
    }
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};

    // No name, comment or extra field, modification time 0; zlib fills in
    // the extra flags from the level (0 for level 6).
    gz_header header{};
    header.os = kGzipOsUnknown;
    // Must come after deflateInit2 and before the first deflate call, which may already write the
    // gzip header. zlib keeps the pointer, so `header` has to live on through compression.
    if (const int rc = deflateSetHeader(&zs, &header); rc != Z_OK) {
        return fail(stt_error("gzip write: " + zlib_text(zs, rc)));
    }

    // The prefix is reserved up front and compressed bytes are appended behind it; the size field
    // stays zero until the total is known.
    std::vector<std::uint8_t> frame(kVolcClientPrefixBytes);
    std::copy(kFullClientRequestHeader.begin(), kFullClientRequestHeader.end(), frame.begin());
    std::array<std::uint8_t, kGzipBufferBytes> buf;
    // Appends what the last deflate call produced. It must run before next_out and avail_out are
    // reset, or that output is lost.
    const auto drain = [&] {
        frame.insert(frame.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
    };

    const auto* in = reinterpret_cast<const Bytef*>(json_text.data());
    std::size_t left = json_text.size();
    // Input is handed over in pieces that fit zlib's 32-bit counter. Empty text skips this loop,
    // and the finishing loop still produces a complete gzip stream.
    while (left > 0) {
        const auto take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = take;
        while (zs.avail_in > 0) {
            zs.next_out = buf.data();
            zs.avail_out = buf.size();
            const uInt before = zs.avail_in;
            const int rc = deflate(&zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return fail(stt_error("gzip write: " + zlib_text(zs, rc)));
            drain();
            // A round that neither consumes nor produces anything would repeat forever, so it is
            // turned into an error.
            if (zs.avail_in == before && zs.avail_out == buf.size()) {
                return fail(stt_error("gzip write: failed to write whole buffer"));
            }
        }
        in += take;
        left -= take;
    }

    for (;;) {
        zs.next_out = buf.data();
        zs.avail_out = buf.size();
        // Z_OK means the buffer filled up with output still pending, so the loop goes on with an
        // emptied buffer until Z_STREAM_END, when the gzip trailer has been written too.
        const int rc = deflate(&zs, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END) return fail(stt_error("gzip finish: " + zlib_text(zs, rc)));
        drain();
        if (rc == Z_STREAM_END) break;
    }

    const std::size_t payload = frame.size() - kVolcClientPrefixBytes;
    if (payload > std::numeric_limits<std::uint32_t>::max()) {
        return fail(stt_error("gzip finish: compressed request does not fit a frame"));
    }
    // The size counts the compressed bytes only, without the prefix. The address is taken now
    // because appending may have moved the vector's storage.
    put_be32(frame.data() + kVolcHeaderBytes, static_cast<std::uint32_t>(payload));
    return frame;
}

void encode_audio_frame(AudioFrameKind kind, std::span<const float> samples, std::vector<std::uint8_t>& out) {
    const auto& header = kind == AudioFrameKind::Last ? kLastAudioHeader : kAudioOnlyHeader;
    const std::size_t payload = samples.size() * 2;
    // Every byte is overwritten below, so `out` can be reused from frame to frame without clearing
    // and keeps its capacity. With no samples the frame is just the prefix with size 0.
    out.resize(kVolcClientPrefixBytes + payload);
    std::copy(header.begin(), header.end(), out.begin());
    put_be32(out.data() + kVolcHeaderBytes, static_cast<std::uint32_t>(payload));
    write_pcm(samples, out.data() + kVolcClientPrefixBytes);
}

std::vector<std::uint8_t> encode_audio_frame(AudioFrameKind kind, std::span<const float> samples) {
    std::vector<std::uint8_t> out;
    encode_audio_frame(kind, samples, out);
    return out;
}

Result<VolcServerResponse> parse_volc_server_frame(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    if (n < kVolcHeaderBytes) return fail(stt_error(fmt::format("Server frame too short: {} bytes", n)));

    // Comparing with >= accepts any low nibble, so 0xF0 to 0xFF all count as errors.
    if (frame[1] >= kErrorFrameTypeByte) {
        // A cut-off error frame is still reported as a server error: code and size fall back to 0
        // when their bytes are absent, and the message becomes "unknown" when it is incomplete.
        const std::uint32_t code = n >= 8 ? get_be32(frame, 4) : 0;
        const std::uint32_t size = n >= kServerPrefixBytes ? get_be32(frame, 8) : 0;
        const std::string message = n < kServerPrefixBytes + std::uint64_t{size}
                                        ? std::string("unknown")
                                        : utf8_lossy(frame.subspan(kServerPrefixBytes, size));
        return fail(stt_error(fmt::format("Volc ASR server error {}: {}", code, message)));
    }

    if (n < kServerPrefixBytes) return fail(stt_error(fmt::format("Server response frame too short: {} bytes", n)));
    // The same 32 bits are read as signed, so FF FF FF FE gives -2.
    const auto sequence = static_cast<std::int32_t>(get_be32(frame, 4));
    const std::uint32_t size = get_be32(frame, 8);
    // The sum is formed in 64 bits, so a huge size cannot wrap round and pass. Bytes beyond the
    // announced size are ignored.
    if (n < kServerPrefixBytes + std::uint64_t{size}) {
        return fail(stt_error(
            fmt::format("Truncated payload: expected {} bytes, got {}", size, n - kServerPrefixBytes)));
    }
    const auto payload = frame.subspan(kServerPrefixBytes, size);

    // Declared outside the branch because `text` may point into it until parsing is done.
    std::string inflated;
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if ((frame[2] & 0x0F) == kGzipCompression) {
        auto r = gunzip(payload);
        if (!r) return fail(r.take_error());
        inflated = std::move(*r);
        text = inflated;
    }

    auto doc = json::parse_value(text);
    if (!doc) return fail(stt_error("Parse server response JSON: " + doc.error().detail()));

    // Valid JSON without a non-empty string at result.text is not an error: the response then
    // carries the sequence and leaves `text` at its default. The type is tested before each
    // access, since reading a value as the wrong type would throw.
    VolcServerResponse response;
    response.sequence = sequence;
    if (doc->is_object()) {
        const auto result = doc->find("result");
        if (result != doc->end() && result->is_object()) {
            const auto t = result->find("text");
            if (t != result->end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
                response.text = t->get<std::string>();
            }
        }
    }
    return response;
}

}  // namespace talvo::stt
