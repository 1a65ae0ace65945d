#pragma once
// The content-security policy the desktop shell sends with every page file:
// the front end's policy with the digests of the page's inline scripts added
// to its script-src, so they keep running and no other inline script does.

#include <string>
#include <string_view>
#include <vector>

namespace talvo::platform::shell {

// "'sha256-<base64>'" for each <script> without a src attribute, in page order.
std::vector<std::string> inline_script_digests(std::string_view html);

// `policy` with the inline scripts' digests appended to its script-src
// directive (one is added when it has none).
std::string policy_with_inline_scripts(std::string_view policy, std::string_view html);

// `policy` with `sources` (space-separated) appended to the directive named
// `directive`; when it has none, the directive is added as
// `<directive> <fallback> <sources>`.
std::string policy_with_sources(std::string_view policy, std::string_view directive, std::string_view fallback,
                                std::string_view sources);

}  // namespace talvo::platform::shell
