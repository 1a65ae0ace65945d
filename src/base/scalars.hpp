#pragma once
// Texts as sequences of Unicode scalar values, decoded as unicode.hpp does
// (an ill-formed sequence counts as one).

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo {

// The text's scalar values, in order; an ill-formed sequence is U+FFFD.
std::u32string to_scalars(std::string_view text);

// The longest prefix of at most `n` scalar values (a view into `text`); a
// character is never split.
std::string_view prefix_scalars(std::string_view text, std::size_t n);

}  // namespace talvo
