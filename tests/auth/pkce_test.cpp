/*
 * Goes from fixed inputs to random ones: known octets must give known text, then fresh pairs and
 * states are judged by properties that hold for any random value. The expected texts are literals,
 * so an encoding slip shared by verifier and challenge cannot hide. The last test pins the
 * authorization address byte for byte, including parameter order and escaping.
 */
#include "auth/pkce.hpp"

#include <gtest/gtest.h>

#include <set>

namespace talvo::auth {
namespace {

bool base64url_only(const std::string& s) {
    // An empty string passes too, because npos means no foreign character was found; callers check
    // the length separately.
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// RFC 7636, appendix B.
TEST(Pkce, TheVerifierAndChallengeOfTheRfcExampleComeOutExactly) {
    const std::array<std::uint8_t, 32> octets = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                                                 22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
    const PkcePair pair = pkce_from_bytes(octets);
    EXPECT_EQ(pair.code_verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pair.code_challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(pair.code_challenge_method, "S256");
    // The challenge depends on the verifier's text alone, not on the octets behind it.
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64urlHasNoPaddingAndUsesTheUrlAlphabet) {
    // Input lengths 0 to 4 cover each remainder modulo 3. The bytes fb ff split into 62, 63 and
    // 60, which gives "-_8" and so reaches both characters that differ from plain base64.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(base64url_unpadded(in), out);
}

TEST(Pkce, FreshPairsAndStatesAre43UrlSafeCharactersAndNeverRepeat) {
    // Verifiers and states share one set, so a state equal to an earlier verifier fails as well.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto pair = pkce_challenge();
        ASSERT_TRUE(pair) << pair.error().display();
        auto state = random_state();
        ASSERT_TRUE(state);
        for (const std::string& s : {pair->code_verifier, pair->code_challenge, *state}) {
            // 32 bytes are 256 bits, and at six bits a character that takes 43 without padding.
            EXPECT_EQ(s.size(), 43u) << s;
            EXPECT_TRUE(base64url_only(s)) << s;
        }
        EXPECT_EQ(pair->code_challenge, code_challenge_s256(pair->code_verifier));
        EXPECT_TRUE(seen.insert(pair->code_verifier).second);
        EXPECT_TRUE(seen.insert(*state).second);
    }
}

TEST(Pkce, TheAuthorizationAddressHasEveryParameterOnceInItsOrder) {
    struct Row {
        std::string_view server, client, redirect, state, challenge;
        std::string_view expected;
    };
    // The rows tell the escaping apart: in a parameter ":" becomes %3A, "/" becomes %2F and a
    // space %20 rather than "+", while "-" and "_" stay.
    const Row rows[] = {
        {"https://account.talvo.app", "talvo-desktop", "http://127.0.0.1:51234/callback", "st_-1", "ch-_2",
         "https://account.talvo.app/auth/oauth/authorize?response_type=code&client_id=talvo-desktop"
         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcallback&scope=read&state=st_-1&code_challenge=ch-_2"
         "&code_challenge_method=S256"},
        // Trailing slashes go; a slash inside the server stays, unescaped.
        {"https://h/base//", "id x", "r", "s", "c",
         "https://h/base/auth/oauth/authorize?response_type=code&client_id=id%20x&redirect_uri=r&scope=read&state=s"
         "&code_challenge=c&code_challenge_method=S256"},
        // Empty values still give every parameter.
        {"", "", "", "", "",
         "/auth/oauth/authorize?response_type=code&client_id=&redirect_uri=&scope=read&state=&code_challenge="
         "&code_challenge_method=S256"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(build_authorize_url(r.server, r.client, r.redirect, "read", r.state, r.challenge, "S256"), r.expected);
    }
}

}  // namespace
}  // namespace talvo::auth
