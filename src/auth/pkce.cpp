#include "auth/pkce.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/url_encoding.hpp"

namespace talvo::auth {
namespace {

// A sign-in cannot go on without its random values; the user may try again.
constexpr const char* kNoRandomBytes = "无法生成安全随机数，请重试登录。";

Result<std::array<std::uint8_t, kRandomValueBytes>> random_bytes() {
    std::array<std::uint8_t, kRandomValueBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail(AppError::auth(kNoRandomBytes));
    return bytes;
}

}  // namespace

std::string base64url_unpadded(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        if (rest == 2) out += kAlphabet[n >> 6 & 63];
    }
    return out;
}

std::string code_challenge_s256(std::string_view code_verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest);
    return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkcePair pkce_from_bytes(const std::array<std::uint8_t, kRandomValueBytes>& bytes) {
    PkcePair pair;
    pair.code_verifier = base64url_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    pair.code_challenge = code_challenge_s256(pair.code_verifier);
    pair.code_challenge_method = "S256";
    return pair;
}

Result<PkcePair> pkce_challenge() {
    auto bytes = random_bytes();
    if (!bytes) return bytes.take_error();
    return pkce_from_bytes(*bytes);
}

Result<std::string> random_state() {
    auto bytes = random_bytes();
    if (!bytes) return bytes.take_error();
    return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string build_authorize_url(std::string_view server,
                                std::string_view client_id,
                                std::string_view redirect_uri,
                                std::string_view scope,
                                std::string_view state,
                                std::string_view code_challenge,
                                std::string_view code_challenge_method) {
    return fmt::format(
        "{}/auth/oauth/authorize?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}"
        "&code_challenge={}&code_challenge_method={}",
        trim_trailing_slashes(server), percent_encode(client_id), percent_encode(redirect_uri), percent_encode(scope),
        percent_encode(state), percent_encode(code_challenge), percent_encode(code_challenge_method));
}

}  // namespace talvo::auth
