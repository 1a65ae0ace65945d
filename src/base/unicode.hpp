#pragma once
// Unicode text functions shared by every module, on ICU: white space as the
// White_Space property defines it, the zero-width and other invisible
// characters, full lower-casing, and lengths in scalar values and UTF-16
// code units, the fold that compares what texts carry, and control
// characters. All take UTF-8; bytes that are not valid UTF-8 count as text
// (never as white space), one unit per ill-formed sequence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The text without White_Space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// The characters that show nothing and take no room yet are not White_Space,
// which a text copied from a web page or a document may carry along:
// zero-width space, non-joiner and joiner (U+200B-U+200D), word joiner
// (U+2060) and the byte-order mark (U+FEFF).
bool is_zero_width(char32_t c);

// The characters that show nothing by themselves: the format characters
// (general category Cf), such as the zero-width ones above, the soft hyphen,
// the direction marks, embeddings, overrides and isolates, and the tag
// characters.
bool is_invisible(char32_t c);

// The text without White_Space or invisible characters at either end (a
// view into `text`).
std::string_view trim_white_space_and_invisible(std::string_view text);

// Whether the text is empty or holds only White_Space.
bool is_white_space_only(std::string_view text);

// Full lower-case mapping, independent of the user's locale: one character
// may become several ("İ" becomes "i̇") and a final sigma becomes "ς".
// Ill-formed bytes come out as U+FFFD.
std::string to_lower_full(std::string_view text);

// The form in which texts are compared for what they carry, whatever the
// look-alikes and separators: compatibility forms and letter case folded
// (NFKC_Casefold), default-ignorable characters (soft hyphen, zero-width
// characters, variation selectors) removed, and ASCII tab, carriage return
// and line feed removed, as address parsers drop them anywhere. Ill-formed
// bytes come out as U+FFFD.
std::string fold_for_matching(std::string_view text);

// The first control character (general category Cc: U+0000-U+001F, U+007F,
// U+0080-U+009F), or none.
std::optional<char32_t> first_control_character(std::string_view text);

// The number of Unicode scalar values ("a😀b" is 3).
std::size_t scalar_count(std::string_view text);

// The number of UTF-16 code units: two for a character beyond the Basic
// Multilingual Plane ("a😀b" is 4).
std::size_t utf16_length(std::string_view text);

}  // namespace talvo
