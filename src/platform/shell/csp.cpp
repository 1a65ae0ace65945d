/*
 * Extends a Content-Security-Policy so that a page's inline scripts match it: the text of script
 * elements without a src attribute is hashed with SHA-256, and the hashes join the script-src
 * directive. policy_with_inline_scripts links the two halves, a scan of the HTML and an edit of
 * the policy text, each of which also works alone. No state is kept between calls, and a page that
 * yields no hashes gets its policy back unchanged.
 */
#include "platform/shell/csp.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace talvo::platform::shell {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether a start tag's attribute text names `src`.
bool has_src_attribute(std::string_view attributes) {
    const std::string a = lowered(attributes);
    // A match counts only as a whole name: "data-src" fails on the '-' before it, "srcset" on the
    // 's' after it.
    for (std::size_t at = a.find("src"); at != std::string::npos; at = a.find("src", at + 1)) {
        const bool starts = at == 0 || is_space(a[at - 1]);
        const std::size_t end = at + 3;
        const bool ends = end == a.size() || is_space(a[end]) || a[end] == '=' || a[end] == '/';
        if (starts && ends) return true;
    }
    return false;
}

std::string digest_source(std::string_view text) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash);
    // Base64 turns 32 bytes into 4 * 11 = 44 characters; the extra byte holds the terminating NUL
    // that EVP_EncodeBlock writes but leaves out of its result.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, hash, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

std::vector<std::string> inline_script_digests(std::string_view html) {
    std::vector<std::string> out;
    // Used only for searching. Lowering keeps every byte's position, so offsets found here also
    // cut the original html, whose exact bytes must be hashed.
    const std::string lower_html = lowered(html);
    std::size_t at = 0;
    for (;;) {
        at = lower_html.find("<script", at);
        if (at == std::string::npos) break;
        const std::size_t name_end = at + 7;
        if (name_end < lower_html.size() && !is_space(lower_html[name_end]) && lower_html[name_end] != '>') {
            at = name_end;  // <scripts> or the like
            continue;
        }
        const std::size_t tag_end = lower_html.find('>', name_end);
        if (tag_end == std::string::npos) break;
        const std::size_t close = lower_html.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        if (!has_src_attribute(html.substr(name_end, tag_end - name_end))) {
            out.push_back(digest_source(html.substr(tag_end + 1, close - tag_end - 1)));
        }
        at = close;
    }
    return out;
}

std::string policy_with_inline_scripts(std::string_view policy, std::string_view html) {
    const auto digests = inline_script_digests(html);
    if (digests.empty()) return std::string(policy);
    std::string sources;
    for (const auto& d : digests) sources += (sources.empty() ? "" : " ") + d;
    return policy_with_sources(policy, "script-src", "'self'", sources);
}

std::string policy_with_sources(std::string_view policy, std::string_view name, std::string_view fallback,
                                std::string_view sources) {
    const std::string wanted = lowered(name);
    // Directives are separated by ';'; find the one with that name.
    std::string out;
    bool added = false;
    std::size_t start = 0;
    // With <=, a policy ending in ';' gets one last pass over an empty directive, which puts that
    // ';' back.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        std::size_t name_at = 0;
        while (name_at < directive.size() && is_space(directive[name_at])) ++name_at;
        std::size_t name_end = name_at;
        while (name_end < directive.size() && !is_space(directive[name_end])) ++name_end;
        // Only the first directive of that name is extended, since browsers ignore later
        // duplicates.
        if (!added && lowered(std::string_view(directive).substr(name_at, name_end - name_at)) == wanted) {
            while (!directive.empty() && is_space(directive.back())) directive.pop_back();
            directive += " ";
            directive += sources;
            added = true;
        }
        if (start > 0) out += ';';
        out += directive;
        if (end == policy.size()) break;
        start = end + 1;
    }
    if (!added) {
        while (!out.empty() && (is_space(out.back()) || out.back() == ';')) out.pop_back();
        out += (out.empty() ? "" : "; ") + std::string(name) + " " + std::string(fallback) + " " + std::string(sources);
    }
    return out;
}

}  // namespace talvo::platform::shell
