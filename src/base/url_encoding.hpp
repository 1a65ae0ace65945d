#pragma once
// Escaping values for URLs and form bodies, and the trailing-slash rule of
// every configured base address.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace talvo {

// `base` without any trailing "/" ("https://h//" gives "https://h").
std::string_view trim_trailing_slashes(std::string_view base);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper case); a
// space is "%20". For values in a URL's query or path.
std::string percent_encode(std::string_view text);

// The application/x-www-form-urlencoded form of one value: a space is "+",
// ASCII letters, digits and "*-._" stay, every other byte is "%XX" (upper
// case), "~" included.
std::string form_urlencode(std::string_view value);

// The reverse for a value of a query or form: "+" is a space, "%XX" (either
// case) the byte it names when both digits are there, any other "%" stays.
// The bytes are returned as they decode, UTF-8 or not.
std::string form_decode(std::string_view text);

// "k1=v1&k2=v2" with every key and value form-encoded, in the given order.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace talvo
