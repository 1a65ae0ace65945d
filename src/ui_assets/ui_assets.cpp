#include "ui_assets/ui_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace talvo::ui_assets {
namespace {

constexpr std::string_view kPage = "/index.html";

const EmbeddedAsset* lookup(std::string_view path) {
    const auto assets = embedded_assets();
    const auto it = std::find_if(assets.begin(), assets.end(),
                                 [&](const EmbeddedAsset& a) { return a.path == path; });
    return it == assets.end() ? nullptr : &*it;
}

}  // namespace

const EmbeddedAsset& find_embedded_asset(std::string_view request_path) {
    std::string path(request_path.substr(0, request_path.find_first_of("?#")));
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    if (path == "/") path = kPage;

    const std::string candidates[] = {
        path,
        path + ".html",
        path + (path.back() == '/' ? "index.html" : "/index.html"),
    };
    for (const auto& candidate : candidates) {
        if (const auto* asset = lookup(candidate)) return *asset;
    }
    // The build always embeds the page, so this lookup cannot miss.
    return *lookup(kPage);
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    const auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return IoError::other("embedded asset " + std::string(asset.path) + " does not decompress");
    }
    return out;
}

}  // namespace talvo::ui_assets
