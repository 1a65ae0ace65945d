#include "tools/url_target.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace talvo {
namespace {

struct SiteKeyword {
    std::string_view name;
    std::string_view target;
};

// Compared whole and byte for byte: only the forms listed match.
constexpr SiteKeyword kSiteKeywords[] = {
    {"baidu", "https://www.baidu.com"},
    {"百度", "https://www.baidu.com"},
    {"google", "https://www.google.com"},
    {"谷歌", "https://www.google.com"},
    {"bing", "https://www.bing.com"},
    {"必应", "https://www.bing.com"},
    {"github", "https://github.com"},
    {"stackoverflow", "https://stackoverflow.com"},
    {"stack overflow", "https://stackoverflow.com"},
    {"zhihu", "https://www.zhihu.com"},
    {"知乎", "https://www.zhihu.com"},
    {"weibo", "https://weibo.com"},
    {"微博", "https://weibo.com"},
    {"bilibili", "https://www.bilibili.com"},
    {"b站", "https://www.bilibili.com"},
    {"哔哩哔哩", "https://www.bilibili.com"},
    {"douyin", "https://www.douyin.com"},
    {"抖音", "https://www.douyin.com"},
    {"youtube", "https://www.youtube.com"},
    {"油管", "https://www.youtube.com"},
    {"x", "https://x.com"},
    {"twitter", "https://x.com"},
    {"推特", "https://x.com"},
    {"taobao", "https://www.taobao.com"},
    {"淘宝", "https://www.taobao.com"},
    {"jd", "https://www.jd.com"},
    {"京东", "https://www.jd.com"},
    {"wechat", "https://weixin.qq.com"},
    {"微信", "https://weixin.qq.com"},
    {"qq", "https://www.qq.com"},
    {"腾讯", "https://www.qq.com"},
    {"feishu", "https://www.feishu.cn"},
    {"飞书", "https://www.feishu.cn"},
    {"lark", "https://www.feishu.cn"},
    {"dingtalk", "https://www.dingtalk.com"},
    {"钉钉", "https://www.dingtalk.com"},
    {"163", "https://www.163.com"},
    {"网易", "https://www.163.com"},
    {"douban", "https://www.douban.com"},
    {"豆瓣", "https://www.douban.com"},
    {"xiaohongshu", "https://www.xiaohongshu.com"},
    {"小红书", "https://www.xiaohongshu.com"},
};

constexpr std::string_view kWebSearch = "https://www.baidu.com/s?wd=";

}  // namespace

std::string resolve_url_target(std::string_view url) {
    if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
    const std::string_view trimmed = trim_white_space(url);
    for (const SiteKeyword& k : kSiteKeywords) {
        if (k.name == trimmed) return std::string(k.target);
    }
    if (trimmed.find('.') != std::string_view::npos) return fmt::format("https://{}", trimmed);
    return fmt::format("{}{}", kWebSearch, trimmed);
}

}  // namespace talvo
