#pragma once
// open_url and open_app: an address, a site named by a keyword or a web
// search handed to the desktop's opener; an application started by its
// alias or its installed desktop entry, or a web address or a file that is
// no program handed to xdg-open. A target is always one argument, never
// shell text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener/opener.hpp"
#include "platform/process/process.hpp"
#include "tools/tool.hpp"
#include "tools/url_target.hpp"

namespace talvo {

class PrivatePlaces;

struct OpenToolContext {
    // open_url's opener; it answers once the opener has started.
    std::shared_ptr<platform::opener::Opener> opener;
    // open_app's programs and its xdg-open.
    std::shared_ptr<platform::process::Launcher> launcher;
    platform::process::Environment environment;
    // What open_app never hands the opener; none when null.
    std::shared_ptr<const PrivatePlaces> private_places;
};

std::vector<std::unique_ptr<Tool>> make_open_tools(OpenToolContext context);

// The launch target of a trimmed application name: the alias table's
// target ("终端" is "cmd"), else the name itself.
std::string resolve_app_alias(std::string_view trimmed_name);
// Whether the trimmed name is one of the alias table's.
bool is_app_alias(std::string_view trimmed_name);

}  // namespace talvo
