#include "ui_assets/ui_assets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace talvo::ui_assets {
namespace {

// Each window label has a page of its own, whose script the window loads.
std::vector<std::string> window_labels() {
    const auto defs = nlohmann::json::parse(window_definitions_json());
    std::vector<std::string> labels;
    for (const char* group : {"windows", "runtimeWindows"}) {
        for (const auto& w : defs.at(group)) labels.push_back(w.at("label").get<std::string>());
    }
    return labels;
}

TEST(EmbeddedAssets, ThePageItsStylesheetAndEveryWindowsScriptAreThereAndDecompress) {
    const auto& page = find_embedded_asset("/index.html");
    const auto& script = find_embedded_asset("/assets/index.js");
    const auto& style = find_embedded_asset("/assets/index.css");
    EXPECT_EQ(page.path, "/index.html");
    EXPECT_EQ(script.path, "/assets/index.js");
    EXPECT_EQ(style.path, "/assets/index.css");
    for (const auto& label : window_labels()) {
        const std::string path = "/assets/page-" + label + ".js";
        EXPECT_EQ(find_embedded_asset(path).path, path) << "no page script for " << label;
    }

    const auto html = decompress_asset(page);
    ASSERT_TRUE(html.ok()) << html.error().display();
    EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html->find("src=\"/assets/index.js\""), std::string::npos);
    EXPECT_NE(html->find("href=\"/assets/index.css\""), std::string::npos);
    EXPECT_NE(html->find("talvo-theme"), std::string::npos) << "the inline theme script is in the page";

    std::size_t raw = 0, packed = 0;
    for (const auto& asset : embedded_assets()) {
        const auto body = decompress_asset(asset);
        ASSERT_TRUE(body.ok()) << asset.path;
        EXPECT_EQ(body->size(), asset.size) << asset.path;
        raw += asset.size;
        packed += asset.compressed.size();
    }
    EXPECT_LT(packed, raw / 2);
    EXPECT_NE(decompress_asset(style)->find("pulse-recording"), std::string::npos);
}

TEST(EmbeddedAssets, ContentTypesFollowTheKindOfFile) {
    EXPECT_EQ(find_embedded_asset("/index.html").content_type, "text/html; charset=utf-8");
    EXPECT_EQ(find_embedded_asset("/assets/index.js").content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(find_embedded_asset("/assets/index.css").content_type, "text/css; charset=utf-8");
    EXPECT_EQ(find_embedded_asset("/assets/page-floating.js").content_type, "text/javascript; charset=utf-8");
}

TEST(EmbeddedAssets, RootAndUnknownPathsFallBackToThePage) {
    struct Case {
        const char* request;
        const char* served;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"index.html", "/index.html"},
        {"/?token=abc&window=floating", "/index.html"},
        {"/index", "/index.html"},
        {"/settings", "/index.html"},
        {"/assets/", "/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"/../etc/passwd", "/index.html"},
        {"/assets/index.js?v=1", "/assets/index.js"},
        {"/assets/index.css#x", "/assets/index.css"},
        {"assets/index.js", "/assets/index.js"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_embedded_asset(c.request).path, c.served) << "request " << c.request;
    }
}

TEST(EmbeddedAssets, CorruptDataIsAnErrorNotAPage) {
    const auto& page = find_embedded_asset("/");
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    EmbeddedAsset broken{page.path, page.content_type, garbage, page.size};
    const auto result = decompress_asset(broken);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().display().find("/index.html"), std::string::npos);

    EmbeddedAsset wrong_size = page;
    wrong_size.size = page.size + 1;
    EXPECT_FALSE(decompress_asset(wrong_size).ok()) << "a short stream is not taken for the whole file";
}

TEST(EmbeddedDefinitions, WindowAndPermissionDefinitionsAreEmbeddedAsJson) {
    const auto windows = nlohmann::json::parse(window_definitions_json(), nullptr, false);
    const auto permissions = nlohmann::json::parse(permission_set_json(), nullptr, false);
    ASSERT_FALSE(windows.is_discarded());
    ASSERT_FALSE(permissions.is_discarded());
    ASSERT_EQ(windows.at("windows").size(), 6u);
    EXPECT_EQ(windows.at("windows").at(0).at("label"), "main");
    EXPECT_TRUE(permissions.at("operations").contains("window"));
}

}  // namespace
}  // namespace talvo::ui_assets
