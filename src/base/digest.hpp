#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits, the form digests on
// record are kept in.

#include <string>
#include <string_view>

namespace talvo {

std::string sha256_hex(std::string_view bytes);

// Whether `digest` is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

// Whether `bytes` have the digest on record. A digest that is not in the
// recorded form (an empty one included) matches nothing.
bool matches_sha256(std::string_view bytes, std::string_view digest);

}  // namespace talvo
