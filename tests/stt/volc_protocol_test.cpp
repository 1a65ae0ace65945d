// The cloud recognizer's frames: exact client bytes, the start request text,
// and every outcome of parsing a server frame.
#include "stt/volc_protocol.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "config/json_value.hpp"

namespace talvo::stt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that frames can be written as plain hex lists without a cast on each element.
// Values are expected to lie in 0 to 255, as a larger one would lose its upper bits.
Bytes bytes(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// The left operand is taken by value and extended, so a chain of pieces keeps growing one vector
// from left to right.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Most significant byte first: 6400, which is 0x1900, becomes 00 00 19 00.
Bytes be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Copies the UTF-8 bytes as they are, without a terminating zero.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A server frame: header with the given bytes 1 and 2, the 32-bit field of
// bytes 4 to 7, the announced size and the bytes actually carried.
Bytes server_frame(std::uint8_t b1, std::uint8_t b2, std::uint32_t field, std::uint32_t size, const Bytes& body) {
    // Twelve bytes come before the body: four of header, four of field and four of size. The size
    // is not derived from the body, so a test can announce more or less than it carries.
    return bytes({0x11, b1, b2, 0x00}) + be32(field) + be32(size) + body;
}

// Builds a frame whose announced size is true. The sequence goes out as its two's complement bits,
// so -1 is sent as FF FF FF FF. The default for byte 2 has a low nibble of 0, meaning no
// compression; callers with a gzip payload pass 0x11.
Bytes result_frame(std::int32_t seq, const Bytes& payload, std::uint8_t b2 = 0x10) {
    return server_frame(0x90, b2, static_cast<std::uint32_t>(seq), static_cast<std::uint32_t>(payload.size()),
                        payload);
}

// A gzip member of `text`, cut from a framed start request.
Bytes gzip(std::string_view text) {
    // Eight bytes are cut off, four of header and four of size, which leaves the compressed part
    // alone.
    auto framed = encode_full_client_request(text);
    EXPECT_TRUE(framed.ok());
    return Bytes(framed->begin() + 8, framed->end());
}

// Unpacks with zlib directly, so the encoder's output is judged independently of the parser under
// test.
std::string gunzip_with_zlib(const Bytes& member) {
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only, so a bare
    // zlib or deflate stream fails here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // Everything is unpacked in a single call, so the buffer must hold the full output. Text that
    // shrinks by much more than a factor of 20 would not fit, and inflate would not reach
    // Z_STREAM_END.
    std::string out(member.size() * 20 + 64, '\0');
    zs.next_in = const_cast<Bytef*>(member.data());
    zs.avail_in = static_cast<uInt>(member.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// A frame that parses gives the marker "<ok>" instead of touching an error that does not exist, so
// the caller's comparison fails with a readable value.
std::string parse_error(const Bytes& frame) {
    auto r = parse_volc_server_frame(frame);
    if (r.ok()) return "<ok>";
    EXPECT_EQ(r.error().kind(), AppError::Kind::Stt);
    return r.error().detail();
}

// An unexpected error is recorded and an empty response returned, so the caller continues without
// dereferencing a failed result.
VolcServerResponse parse_ok(const Bytes& frame) {
    auto r = parse_volc_server_frame(frame);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : VolcServerResponse{};
}

// Serializes the request to compact text, with defaults that let a test name only what it varies.
std::string request_text(std::vector<std::string> hotwords, std::string language = "zh-CN",
                         std::uint32_t rate = 16000) {
    VolcStreamConfig config;
    config.language = std::move(language);
    config.hotwords = std::move(hotwords);
    return json::to_compact(volc_full_client_request(config, rate));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(VolcPcm, ClampsScalesAndTruncatesTowardZero) {
    // A sample is limited to the range -1 to 1, multiplied by 32767, cut to an integer and stored
    // low byte first. For 0.5 that gives 16383.5, then 16383 or 0x3FFF, stored as FF 3F. For
    // 0.99999 it gives 32766 or 0x7FFE, stored as FE 7F. NaN has no place in the range and becomes
    // silence.
    const std::pair<float, Bytes> rows[] = {
        {1.5f, bytes({0xFF, 0x7F})},
        {1.0f, bytes({0xFF, 0x7F})},
        {kInf, bytes({0xFF, 0x7F})},
        {-2.0f, bytes({0x01, 0x80})},
        {-1.0f, bytes({0x01, 0x80})},  // -32767, never -32768
        {-kInf, bytes({0x01, 0x80})},
        {0.5f, bytes({0xFF, 0x3F})},   // 16383.5 truncated
        {-0.5f, bytes({0x01, 0xC0})},  // -16383.5 truncated toward zero
        {0.99999f, bytes({0xFE, 0x7F})},
        {-0.99999f, bytes({0x02, 0x80})},
        {1.0f / 32767.0f, bytes({0x01, 0x00})},
        {0.9f / 32767.0f, bytes({0x00, 0x00})},
        {-0.9f / 32767.0f, bytes({0x00, 0x00})},
        {0.0f, bytes({0x00, 0x00})},
        {-0.0f, bytes({0x00, 0x00})},
        {kNaN, bytes({0x00, 0x00})},
        {-kNaN, bytes({0x00, 0x00})},
    };
    for (const auto& [sample, expected] : rows) {
        const float in[] = {sample};
        EXPECT_EQ(pcm_s16le_from_f32(in), expected) << sample;
    }
}

TEST(VolcPcm, KeepsCaptureOrderAndTwoBytesPerSample) {
    // NaN sits in the middle to show that it still takes up its two bytes; dropping it would shift
    // every later sample.
    const float in[] = {0.5f, -1.0f, kNaN, 1.0f};
    EXPECT_EQ(pcm_s16le_from_f32(in), bytes({0xFF, 0x3F, 0x01, 0x80, 0x00, 0x00, 0xFF, 0x7F}));
    EXPECT_TRUE(pcm_s16le_from_f32({}).empty());
}

TEST(VolcAudioFrame, EmptyLastFrameIsEightBytesWithSizeZero) {
    // The two kinds differ only in the low nibble of the second byte, 2 for the last frame and 0
    // otherwise. A frame without samples still has its size field, so the end can be signalled
    // with no audio left.
    EXPECT_EQ(encode_audio_frame(AudioFrameKind::Last, {}), bytes({0x11, 0x22, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode_audio_frame(AudioFrameKind::AudioOnly, {}), bytes({0x11, 0x20, 0, 0, 0, 0, 0, 0}));
}

TEST(VolcAudioFrame, TwoHundredMillisecondFrameCarriesItsPcmAfterABigEndianSize) {
    // 3200 samples are 200 ms at 16000 Hz and take 6400 bytes of PCM. With the eight bytes in
    // front that makes 6408, and the size field holds 6400 as 00 00 19 00.
    std::vector<float> samples(3200);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
    const Bytes frame = encode_audio_frame(AudioFrameKind::AudioOnly, samples);
    ASSERT_EQ(frame.size(), 6408u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), bytes({0x11, 0x20, 0x00, 0x00, 0x00, 0x00, 0x19, 0x00}));
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.end()), pcm_s16le_from_f32(samples));

    // Two samples make four bytes, so the size field ends in 04: it counts bytes, not samples.
    const float rest[] = {0.5f, -1.0f};
    EXPECT_EQ(encode_audio_frame(AudioFrameKind::Last, rest),
              bytes({0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0x3F, 0x01, 0x80}));
}

TEST(VolcAudioFrame, ReusedBufferHoldsExactlyTheNewFrameWithoutReallocating) {
    const std::vector<float> big(3200, 0.25f);
    Bytes buffer;
    encode_audio_frame(AudioFrameKind::AudioOnly, big, buffer);
    // Taken after the first encode, which had to allocate. The later calls need no more room, so
    // an unchanged address shows that the storage was kept.
    const auto* storage = buffer.data();

    encode_audio_frame(AudioFrameKind::AudioOnly, big, buffer);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer, encode_audio_frame(AudioFrameKind::AudioOnly, big));

    const float small[] = {1.0f};
    // Going from 6408 bytes down to 10 shows that the buffer is cut to the new frame and nothing
    // of the longer one stays behind it.
    encode_audio_frame(AudioFrameKind::Last, small, buffer);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer, bytes({0x11, 0x22, 0, 0, 0, 0, 0, 2, 0xFF, 0x7F}));
}

TEST(VolcStartRequest, WritesEveryKeyInByteOrder) {
    // Keys come out sorted at every level, which is why corpus stands before enable_ddc. Without
    // hotwords there is no corpus and enable_ddc is false; with them it turns true. The context is
    // itself JSON text stored as a string, hence the escaped quotes.
    const std::pair<std::string, std::string> rows[] = {
        {request_text({}),
         R"({"audio":{"bits":16,"channel":1,"format":"pcm","language":"zh-CN","rate":16000},)"
         R"("request":{"enable_ddc":false,"enable_itn":true,"enable_punc":true,"model_name":"bigmodel"},)"
         R"("user":{"uid":"talvo"}})"},
        {request_text({"A", "B"}, "en-US", 8000),
         R"({"audio":{"bits":16,"channel":1,"format":"pcm","language":"en-US","rate":8000},)"
         R"("request":{"corpus":{"context":"{\"hotwords\":[{\"word\":\"A\"},{\"word\":\"B\"}]}"},)"
         R"("enable_ddc":true,"enable_itn":true,"enable_punc":true,"model_name":"bigmodel"},)"
         R"("user":{"uid":"talvo"}})"},
    };
    for (const auto& [got, expected] : rows) EXPECT_EQ(got, expected);
}

// Parsing the outer document removes one level of escaping, so the returned text is the inner JSON
// as the server would read it.
std::string context_of(const std::string& request) {
    auto doc = json::parse_value(request);
    EXPECT_TRUE(doc.ok());
    return (*doc)["request"]["corpus"]["context"].get<std::string>();
}

TEST(VolcStartRequest, HotwordContextKeepsEntriesAsGiven) {
    // Surrounding spaces, duplicates and an empty word all survive. Building the request does not
    // filter, so a selection has to be made before the words get here.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"x"}, R"({"hotwords":[{"word":"x"}]})"},
        {{" 张三 ", "x", "x", ""}, R"({"hotwords":[{"word":" 张三 "},{"word":"x"},{"word":"x"},{"word":""}]})"},
        {{"a\"b", "c\\d", "tab\t"}, R"({"hotwords":[{"word":"a\"b"},{"word":"c\\d"},{"word":"tab\t"}]})"},
    };
    for (const auto& [words, context] : rows) EXPECT_EQ(context_of(request_text(words)), context);
}

// One word too long for the context costs that word its place, not every
// word after it.
TEST(VolcHotwords, AWordTooLongForTheContextIsSkippedAndTheOthersStillGo) {
    const auto w = [](std::string text, std::uint32_t frequency) {
        DictionaryWord d;
        d.text = std::move(text);
        d.frequency = frequency;
        return d;
    };
    // The long word has the highest frequency, 50, and so would be the first in line. It fills the
    // limit by itself, leaving no room for the JSON around it, and is passed over. The other two
    // follow by falling frequency, 9 before 1, although they were given in the opposite order.
    const std::vector<DictionaryWord> words{w("小", 1), w(std::string(kVolcHotwordContextBytes, 'x'), 50), w("中", 9)};
    EXPECT_EQ(volc_hotwords(words), (std::vector<std::string>{"中", "小"}));
}

TEST(VolcStartRequest, QuoteAndBackslashAreEscapedTwiceInTheOuterText) {
    const std::string text = request_text({"a\"b\\c"});
    // The word a"b\c is first escaped inside the context to a\"b\\c, and then again when the
    // context becomes a string in the outer text: each backslash doubles and each quote gets one
    // more.
    EXPECT_THAT(text, testing::HasSubstr(R"("context":"{\"hotwords\":[{\"word\":\"a\\\"b\\\\c\"}]}")"));
}

TEST(VolcStartRequest, LanguageIsCopiedUnchanged) {
    // Spaces and non-ASCII characters stay, and the quote is escaped only because JSON needs it.
    // An empty language is sent as empty and not replaced by a default.
    EXPECT_THAT(request_text({}, " 中文\"x"), testing::HasSubstr(R"("language":" 中文\"x")"));
    EXPECT_THAT(request_text({}, ""), testing::HasSubstr(R"("language":"")"));
}

TEST(VolcFullClientRequest, FrameHeaderSizeAndGzipHeaderAreExact) {
    // The empty text is included because even then a complete gzip member has to be framed.
    for (const std::string& text : {request_text({}), std::string(), request_text({"热词", "x"})}) {
        auto framed = encode_full_client_request(text);
        ASSERT_TRUE(framed.ok()) << framed.error().display();
        const Bytes& f = *framed;
        // Eight framing bytes, the gzip header and the eight-byte trailer are the least a frame
        // can have. Stopping here on less keeps the slices below inside the vector.
        ASSERT_GE(f.size(), 8u + 10 + 8);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), bytes({0x11, 0x10, 0x11, 0x00}));
        // The size counts the compressed bytes that follow, not the length of the text.
        EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 8), be32(static_cast<std::uint32_t>(f.size() - 8)));
        EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 18), bytes({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0x00, 0xFF}));

        const Bytes member(f.begin() + 8, f.end());
        EXPECT_EQ(gunzip_with_zlib(member), text);
        // Trailer: CRC-32, then the uncompressed length, both little-endian.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
        const auto len = static_cast<std::uint32_t>(text.size());
        // Gzip stores these low byte first, the reverse of the frame's own size field, so be32
        // cannot be used here.
        const Bytes trailer = {std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16),
                               std::uint8_t(crc >> 24), std::uint8_t(len), std::uint8_t(len >> 8),
                               std::uint8_t(len >> 16), std::uint8_t(len >> 24)};
        EXPECT_EQ(Bytes(f.end() - 8, f.end()), trailer);
    }
}

TEST(VolcFullClientRequest, InputLargerThanTheWorkBufferRoundTrips) {
    // Incompressible text well beyond one 32 KiB buffer on either side.
    std::mt19937 rng(7);
    // With 90 equally likely characters each one needs about 6.5 bits, so the compressed side
    // still comes to about 160 KiB and the output buffer has to be drained several times too.
    std::string text(200 * 1024, '\0');
    for (auto& c : text) c = static_cast<char>('!' + rng() % 90);
    auto framed = encode_full_client_request(text);
    ASSERT_TRUE(framed.ok());
    EXPECT_EQ(gunzip_with_zlib(Bytes(framed->begin() + 8, framed->end())), text);
}

TEST(VolcServerFrame, MalformedFramesFailWithTheirExactTexts) {
    const Bytes json = text_bytes(R"({"result":{"text":"hi"}})");
    // The rows follow the parser's checks: four bytes for the header, twelve up to the payload,
    // then the announced size, then the JSON. The size 4294967295 must be compared without adding
    // to it in 32 bits, where the sum would wrap to a small number. Columns count characters: the
    // text {"result": has 10, and in {} x the stray x is the fourth.
    const std::pair<Bytes, std::string> rows[] = {
        {{}, "Server frame too short: 0 bytes"},
        {bytes({0x11, 0x90, 0x10}), "Server frame too short: 3 bytes"},
        {bytes({0x11, 0x90, 0x10, 0x00}), "Server response frame too short: 4 bytes"},
        {bytes({0x11, 0x90, 0x10, 0x00, 0, 0, 0, 1, 0, 0}), "Server response frame too short: 10 bytes"},
        {server_frame(0x90, 0x10, 1, 100, Bytes(40, ' ')), "Truncated payload: expected 100 bytes, got 40"},
        {server_frame(0x90, 0x10, 1, 0xFFFFFFFF, {}), "Truncated payload: expected 4294967295 bytes, got 0"},
        {server_frame(0x90, 0x10, 1, 1, {}), "Truncated payload: expected 1 bytes, got 0"},
        {server_frame(0x90, 0x10, 1, 0, {}), "Parse server response JSON: EOF while parsing a value at line 1 column 0"},
        {result_frame(1, text_bytes("{\"result\":")),
         "Parse server response JSON: EOF while parsing a value at line 1 column 10"},
        {result_frame(1, text_bytes("{} x")), "Parse server response JSON: trailing characters at line 1 column 4"},
    };
    for (const auto& [frame, text] : rows) EXPECT_EQ(parse_error(frame), text) << testing::PrintToString(frame);
}

TEST(VolcServerFrame, ErrorFramesCarryCodeAndMessage) {
    // A high nibble of 15 in byte 1 marks an error frame, whatever the low nibble holds. Such a
    // frame is never rejected as too short: a part that is not there in full falls back, the code
    // to 0 and the message to unknown. With nine bytes the code 42 is complete but the size is
    // not, so only the message is lost. An announced length of 0 is a known, empty message.
    const std::pair<Bytes, std::string> rows[] = {
        {server_frame(0xF0, 0x10, 45000001, 11, text_bytes("bad request")),
         "Volc ASR server error 45000001: bad request"},
        {server_frame(0xFF, 0x00, 0xFFFFFFFF, 0, {}), "Volc ASR server error 4294967295: "},
        {server_frame(0xF3, 0x00, 7, 6, text_bytes("超时")), "Volc ASR server error 7: 超时"},
        // Bytes after the announced message are not part of it.
        {server_frame(0xF0, 0x00, 7, 2, text_bytes("okXYZ")), "Volc ASR server error 7: ok"},
        // The message is cut short: it is unknown, not partly shown.
        {server_frame(0xF0, 0x00, 7, 12, text_bytes("short")), "Volc ASR server error 7: unknown"},
        {server_frame(0xF0, 0x00, 7, 0xFFFFFFFF, text_bytes("x")), "Volc ASR server error 7: unknown"},
        {bytes({0x11, 0xF0, 0x10, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00}), "Volc ASR server error 42: unknown"},
        {bytes({0x11, 0xF0, 0x10, 0x00, 0x00, 0x00}), "Volc ASR server error 0: unknown"},
        {bytes({0x11, 0xF0, 0x10, 0x00}), "Volc ASR server error 0: unknown"},
        {bytes({0x11, 0xF0, 0x00, 0x00, 0, 0, 0, 9, 0, 0, 0}), "Volc ASR server error 9: unknown"},
    };
    for (const auto& [frame, text] : rows) EXPECT_EQ(parse_error(frame), text) << testing::PrintToString(frame);
    // The detail checked above has no prefix; display puts the error kind in front of it.
    EXPECT_EQ(parse_volc_server_frame(rows[0].first).error().display(),
              "STT error: Volc ASR server error 45000001: bad request");
}

TEST(VolcServerFrame, InvalidUtf8InAnErrorMessageIsReplacedPerSequence) {
    const std::pair<Bytes, std::string> rows[] = {
        {bytes({'a', 0xFF, 'b'}), "a\uFFFDb"},
        {bytes({0xC3}), "\uFFFD"},                          // cut after the lead byte
        {bytes({0xE4, 0xBD, 'x'}), "\uFFFDx"},              // one replacement for a cut 3-byte sequence
        {bytes({0xF0, 0x9F, 0x98}), "\uFFFD"},              // cut 4-byte sequence
        {bytes({0xC0, 0xAF}), "\uFFFD\uFFFD"},              // overlong lead, then a stray continuation
        {bytes({0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), "\u20AC\U0001F600"},
    };
    for (const auto& [message, text] : rows) {
        // The announced size matches the message, so the bad bytes alone decide the outcome and
        // not the fallback for a message cut short.
        const Bytes frame = server_frame(0xF0, 0x00, 1, static_cast<std::uint32_t>(message.size()), message);
        EXPECT_EQ(parse_error(frame), "Volc ASR server error 1: " + text) << testing::PrintToString(message);
    }
}

TEST(VolcServerFrame, ResultTextIsTakenOnlyFromANonEmptyResultTextString) {
    // Valid JSON of an unexpected shape is no error, only a response without text. An empty string
    // counts as no text as well, while a text with spaces and a line break is passed on untrimmed.
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {R"({"result":{"text":"你好，世界"}})", "你好，世界"},
        {R"({"result":{"text":"  spaced \n"},"audio_info":{"duration":1200}})", "  spaced \n"},
        {R"({"result":{"text":""}})", std::nullopt},
        {R"({"result":[{"text":"x"}]})", std::nullopt},
        {R"({"result":{"text":5}})", std::nullopt},
        {R"({"result":{"text":null}})", std::nullopt},
        {R"({"result":{}})", std::nullopt},
        {R"({"result":"x"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"result":{"text":"x"}}])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& [payload, text] : rows) {
        EXPECT_EQ(parse_ok(result_frame(2, text_bytes(payload))).text, text) << payload;
        // The same document compressed must give the same result, which shows that unpacking
        // happens before the text is looked up.
        EXPECT_EQ(parse_ok(result_frame(2, gzip(payload), 0x11)).text, text) << "gzip " << payload;
    }
}

TEST(VolcServerFrame, SequenceIsSignedWhateverTheFlagsSay) {
    const Bytes payload = text_bytes(R"({"result":{"text":"t"}})");
    // The field is read as two's complement: FF FF FF FD is -3, and 80 00 00 00 is the smallest
    // 32-bit value. The low nibble of byte 1 varies over 0, 3 and 1 without changing how the
    // number is read.
    const std::pair<Bytes, std::int32_t> rows[] = {
        {server_frame(0x90, 0x10, 0xFFFFFFFD, std::uint32_t(payload.size()), payload), -3},
        {server_frame(0x93, 0x10, 0x80000000, std::uint32_t(payload.size()), payload), INT32_MIN},
        {server_frame(0x91, 0x10, 0x7FFFFFFF, std::uint32_t(payload.size()), payload), INT32_MAX},
        // Message type 14 is still a result frame; byte 0 and the
        // serialization nibble are not checked.
        {bytes({0x00, 0xEF, 0x00, 0x00}) + be32(5) + be32(std::uint32_t(payload.size())) + payload, 5},
    };
    for (const auto& [frame, seq] : rows) {
        EXPECT_EQ(parse_ok(frame), (VolcServerResponse{seq, "t"})) << testing::PrintToString(frame);
    }
}

TEST(VolcServerFrame, BytesBeyondTheAnnouncedPayloadAreIgnored) {
    const Bytes payload = text_bytes(R"({"result":{"text":"t"}})");
    // The size field was filled in before the extra bytes were appended, so they lie past its end.
    // Were they parsed too, the JSON parser would complain of trailing characters.
    EXPECT_EQ(parse_ok(result_frame(1, payload) + text_bytes("garbage")), (VolcServerResponse{1, "t"}));
}

TEST(VolcServerFrame, CompressionNibbleDecidesWhetherThePayloadIsGunzipped) {
    const Bytes plain = text_bytes(R"({"result":{"text":"t"}})");
    // The low nibble of byte 2 is 0 in both lines, so the payload is read as it stands whatever
    // the high nibble says.
    EXPECT_EQ(parse_ok(result_frame(1, plain, 0x10)).text, "t");
    EXPECT_EQ(parse_ok(result_frame(1, plain, 0x00)).text, "t");
    // With the nibble set to 1, readable JSON is still sent through gunzip and fails there; the
    // parser does not look at the content to guess its form.
    EXPECT_THAT(parse_error(result_frame(1, plain, 0x11)), testing::StartsWith("gunzip: "));
    EXPECT_THAT(parse_error(result_frame(1, plain, 0x01)), testing::StartsWith("gunzip: "));
    // Only compression 1 means gzip; other values leave the payload as is.
    EXPECT_EQ(parse_ok(result_frame(1, plain, 0x13)).text, "t");
    EXPECT_EQ(parse_ok(result_frame(1, plain, 0x1F)).text, "t");
    // Only the low nibble counts.
    EXPECT_EQ(parse_ok(result_frame(1, gzip(R"({"result":{"text":"t"}})"), 0xF1)).text, "t");
}

TEST(VolcServerFrame, BrokenGzipFailsAsGunzip) {
    const Bytes good = gzip(R"({"result":{"text":"hello hello hello"}})");
    Bytes bad_crc = good;
    // The last eight bytes are the CRC-32 and the length, four each, so the sixth from the end
    // lies within the CRC. The data itself still unpacks, and only the final check can notice.
    bad_crc[bad_crc.size() - 6] ^= 0xFF;
    Bytes bad_block = good;
    // Index 10 is the first byte after the ten-byte gzip header. The low three bits of 0xFF are
    // the final-block flag and block type 3.
    bad_block[10] = 0xFF;  // first deflate byte: reserved block type
    // An empty payload, one that ends right after the header and one that lacks only its last byte
    // are all reported as a premature end. The last row names compression method 7, where gzip
    // knows only 8.
    const std::pair<Bytes, std::string> rows[] = {
        {{}, "gunzip: unexpected end of file"},
        {Bytes(good.begin(), good.begin() + 10), "gunzip: unexpected end of file"},
        {Bytes(good.begin(), good.end() - 1), "gunzip: unexpected end of file"},
        {bad_crc, "gunzip: incorrect data check"},
        {bad_block, "gunzip: invalid block type"},
        {bytes({0x1F, 0x8B, 0x07, 0, 0, 0, 0, 0, 0, 0xFF}), "gunzip: unknown compression method"},
    };
    for (const auto& [payload, text] : rows) {
        EXPECT_EQ(parse_error(result_frame(1, payload, 0x11)), text) << testing::PrintToString(payload);
    }
}

TEST(VolcServerFrame, DecompressedPayloadIsCappedAtTheLimit) {
    // Padding with spaces keeps the document valid at any size.
    const std::string doc = R"({"result":{"text":"t"}})";
    // Filled up to exactly the limit, which must still pass; one more space must not. Spaces
    // shrink to very little, so the frame itself is far below the limit and it is the unpacked
    // size that counts.
    const std::string at_limit = doc + std::string(kVolcMaxPayloadBytes - doc.size(), ' ');
    EXPECT_EQ(parse_ok(result_frame(1, gzip(at_limit), 0x11)).text, "t");
    EXPECT_EQ(parse_error(result_frame(1, gzip(at_limit + " "), 0x11)),
              "gunzip: decompressed payload exceeds 8388608 bytes");
}

TEST(VolcServerFrame, FailedParseLeavesNoStateForTheNextCall) {
    const Bytes good = result_frame(4, text_bytes(R"({"result":{"text":"t"}})"));
    // Failures at two different stages, the length check and gunzip, are each followed by the same
    // good frame, whose answer must not change.
    EXPECT_EQ(parse_error(bytes({1, 2, 3})), "Server frame too short: 3 bytes");
    EXPECT_EQ(parse_ok(good), (VolcServerResponse{4, "t"}));
    EXPECT_THAT(parse_error(result_frame(1, text_bytes("x"), 0x11)), testing::StartsWith("gunzip: "));
    EXPECT_EQ(parse_ok(good), (VolcServerResponse{4, "t"}));
}

// Random and damaged frames must come back as a response or an Stt error,
// never crash or read out of bounds (run under a sanitizer to see the latter).
TEST(VolcServerFrame, ArbitraryBytesNeverCrashTheParser) {
    // A fixed seed makes every run use the same frames, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // One seed for each main route through the parser: plain result, compressed result and server
    // error.
    const Bytes seeds[] = {
        result_frame(-1, text_bytes(R"({"result":{"text":"final"}})")),
        result_frame(3, gzip(R"({"result":{"text":"partial","utterances":[{"text":"p"}]}})"), 0x11),
        server_frame(0xF0, 0x00, 45000002, 8, text_bytes("bad \xE4\xBD\xA0!")),
    };
    // Damaged input may still happen to parse, so either outcome is accepted and only the kind of
    // an error is checked.
    auto check = [](const Bytes& frame) {
        auto r = parse_volc_server_frame(frame);
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), AppError::Kind::Stt);
        }
    };
    // Every prefix of every seed.
    for (const auto& seed : seeds) {
        // The bound is inclusive, so both the empty frame and the undamaged seed are tried.
        for (std::size_t n = 0; n <= seed.size(); ++n) check(Bytes(seed.begin(), seed.begin() + n));
    }
    // Random bytes, mostly short, with a header that often looks valid.
    for (int i = 0; i < 20000; ++i) {
        Bytes frame(rng() % 48);
        for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
        if (frame.size() >= 12 && rng() % 2) {
            // Random bytes would nearly always announce far too large a size and stop at that
            // check. This writes one that is one short, exact or one too long. For a frame of
            // exactly 12 bytes the lowest case is 0 - 1, which wraps to 0xFFFFFFFF and tries the
            // largest size as well.
            const Bytes size = be32(static_cast<std::uint32_t>(frame.size() - 12 + rng() % 3) - 1);
            std::copy(size.begin(), size.end(), frame.begin() + 8);
        }
        check(frame);
    }
    // Seeds with a few bytes flipped.
    for (int i = 0; i < 20000; ++i) {
        // Works on a copy, so the damage does not build up in the seed from one round to the next.
        Bytes frame = seeds[rng() % std::size(seeds)];
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
            // The mask is 1 to 255 and never 0, so each step really changes the byte it hits.
            frame[rng() % frame.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        check(frame);
    }
}

}  // namespace
}  // namespace talvo::stt
