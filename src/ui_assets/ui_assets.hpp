#pragma once
// The front end's files (one page, one stylesheet, its scripts), compressed
// with Brotli and compiled into the program, plus the window and permission
// definitions the shells read.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::ui_assets {

struct EmbeddedAsset {
    std::string_view path;          // absolute, e.g. "/assets/index.js"
    std::string_view content_type;  // the Content-Type to answer with
    std::span<const unsigned char> compressed;  // Brotli stream
    std::size_t size;               // bytes once decompressed
};

std::span<const EmbeddedAsset> embedded_assets();

// The file to answer a request path with. "/" is the page; a path the table
// lacks is tried with ".html" and then "/index.html" appended, and otherwise
// answered with the page, so every window address shows the page. A query
// or fragment is ignored.
const EmbeddedAsset& find_embedded_asset(std::string_view request_path);

// A fresh buffer with the file's bytes; each request decompresses its own.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The JSON texts of ui/windows.json and ui/permissions.json.
std::string_view window_definitions_json();
std::string_view permission_set_json();

// The PNG files of ui/icons: the windows' icon (32 x 32) and the tray's
// (512 x 512).
std::string_view window_icon_png();
std::string_view tray_icon_png();

}  // namespace talvo::ui_assets
