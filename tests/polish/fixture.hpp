#pragma once
// The written texts the prompts are checked against, and SHA-256.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace talvo::test {

inline std::string read_fixture(std::string_view name) {
    std::ifstream in(std::string(TALVO_POLISH_FIXTURES) + "/" + std::string(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// Fills the "{}" placeholders of a template in order.
template <class... A>
std::string fill(std::string text, const A&... values) {
    std::size_t at = 0;
    (
        [&](std::string_view v) {
            at = text.find("{}", at);
            text.replace(at, 2, v);
            at += v.size();
        }(values),
        ...);
    return text;
}

}  // namespace talvo::test
