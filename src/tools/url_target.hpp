#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The address open_url opens for its `url` value: the value itself when it
// begins with "http://" or "https://", a keyword's home page, "https://"
// before a text with a full stop, else a web search for the trimmed text.
std::string resolve_url_target(std::string_view url);

}  // namespace talvo
