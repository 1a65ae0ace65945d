#include "tools/builtin/web_search.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/credential_store.hpp"
#include "config/json_codec.hpp"
#include "proxy/credentials.hpp"
#include "runtime/task.hpp"
#include "tools/declarations.hpp"

namespace talvo {
namespace web {

// The services' replies, read strictly: the whole body one value, a
// member given twice or of another type failing it, unknown members
// ignored, a null optional member absent.
struct ApiSearchResult {
    std::optional<std::string> title;
    std::string url;
    std::optional<std::string> content;
};

struct SearchResponse {
    std::vector<ApiSearchResult> results;
};

struct FetchResponse {
    std::optional<std::string> title;
    std::string content;
};

TALVO_JSON_DECLARE(ApiSearchResult);
TALVO_JSON_DECLARE(SearchResponse);
TALVO_JSON_DECLARE(FetchResponse);

}  // namespace web

namespace json {

template <>
struct Describe<web::ApiSearchResult> {
    using R = web::ApiSearchResult;
    static constexpr auto desc =
        record<R>("ApiSearchResult", field("title", &R::title), field("url", &R::url), field("content", &R::content));
};

template <>
struct Describe<web::SearchResponse> {
    using R = web::SearchResponse;
    static constexpr auto desc = record<R>("SearchResponse", field("results", &R::results));
};

template <>
struct Describe<web::FetchResponse> {
    using R = web::FetchResponse;
    static constexpr auto desc = record<R>("FetchResponse", field("title", &R::title), field("content", &R::content));
};

}  // namespace json

namespace web {

TALVO_JSON_DEFINE(ApiSearchResult)
TALVO_JSON_DEFINE(SearchResponse)
TALVO_JSON_DEFINE(FetchResponse)

}  // namespace web

namespace {

constexpr std::string_view kSearchPath = "/v1/search";
constexpr std::string_view kFetchPath = "/v1/fetch";
constexpr std::uint64_t kDefaultMaxResults = 5;
constexpr std::uint64_t kMaxResults = 10;

struct Endpoint {
    std::string url;
    std::string token;  // a secret: never logged
};

// The endpoint and the stored access token, or the call's error text.
struct Credentials {
    std::optional<Endpoint> endpoint;
    std::string error;
};

Credentials web_api_credentials(const WebToolContext& context, std::string_view path) {
    auto token = read_access_token(*context.credentials);
    if (!token) return {std::nullopt, fmt::format("get access_token: {}", token.error().display())};
    if (!*token) return {std::nullopt, "Not logged in, cannot use web tools"};
    return {Endpoint{context.service_origin + std::string(path), std::move(**token)}, {}};
}

// Tells a transfer still running on the blocking pool that nobody waits
// for it any more (the call was abandoned), so it ends at once.
struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    CancelOnExit() = default;
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;
    ~CancelOnExit() { flag->store(true); }
};

// One exchange: the token, the POST, the status; the 2xx body is handed to
// `read` for the output. `api` names the service in a status error.
template <class Read>
ToolOutcome exchange(const WebToolContext& context, std::string_view path, std::string_view api, std::string body,
                     const std::shared_ptr<const std::atomic<bool>>& cancel, Read read) {
    Credentials creds = web_api_credentials(context, path);
    if (!creds.endpoint) return ToolOutcome::failure(std::move(creds.error));
    http::Request request = http::json_post(creds.endpoint->url, creds.endpoint->token, body);
    request.cancel = cancel;
    auto reply = http::Client(context.http).send(request);
    // A token the service refused: renewed once and tried once more.
    if (reply && reply->status == 401) {
        if (auto renewed = token_after_refusal(*context.credentials, creds.endpoint->token)) {
            request = http::json_post(std::move(creds.endpoint->url), *renewed, std::move(body));
            request.cancel = cancel;
            reply = http::Client(context.http).send(request);
        }
    }
    if (!reply) return ToolOutcome::failure(fmt::format("Request failed: {}", reply.error().detail()));
    if (reply->status < 200 || reply->status > 299) {
        // An unreadable body counts as empty.
        const std::string text = reply->body_error ? std::string() : http::decode_text(reply->body, reply->content_type);
        return ToolOutcome::failure(fmt::format("{} API error {}: {}", api, http::status_display(reply->status), text));
    }
    if (reply->body_error) {
        return ToolOutcome::failure(fmt::format("Failed to parse response: error reading response body: {}", *reply->body_error));
    }
    return read(reply->body);
}

template <class R>
std::optional<std::string> parse_failure(const Result<R>& parsed) {
    if (parsed) return std::nullopt;
    return fmt::format("Failed to parse response: error decoding response body: {}", parsed.error().detail());
}

std::string search_output(const web::SearchResponse& response) {
    if (response.results.empty()) return "No search results found.";
    std::string out;
    std::size_t n = 0;
    for (const web::ApiSearchResult& r : response.results) {
        out += fmt::format("{}. **{}**\n   URL: {}\n   {}\n\n", ++n, r.title.value_or("Untitled"), r.url,
                           r.content.value_or(""));
    }
    return out;
}

// A non-negative integer, at most 10; 5 for anything else.
std::uint64_t max_results_of(const json::Value& args) {
    if (!args.is_object()) return kDefaultMaxResults;
    const auto it = args.find("max_results");
    if (it == args.end() || !it->is_number_integer()) return kDefaultMaxResults;
    if (it->is_number_unsigned()) return std::min(it->get<std::uint64_t>(), kMaxResults);
    const std::int64_t n = it->get<std::int64_t>();
    return n < 0 ? kDefaultMaxResults : std::min(static_cast<std::uint64_t>(n), kMaxResults);
}

class WebTool : public DeclaredTool {
protected:
    WebTool(std::string_view name, WebToolContext context)
        : DeclaredTool(builtin_tool_declaration(name)), context_(std::move(context)) {}

    // Runs the exchange on the blocking pool; an abandoned call cancels it.
    template <class Job>
    runtime::Task<ToolOutcome> on_pool(Job job) const {
        CancelOnExit guard;
        auto run = [job = std::move(job), cancel = std::shared_ptr<const std::atomic<bool>>(guard.flag)] {
            return job(cancel);
        };
        auto joined = co_await runtime::spawn_blocking(std::move(run));
        if (!joined) co_return ToolOutcome::failure(fmt::format("Request failed: {}", joined.error().display()));
        co_return std::move(joined).value();
    }

    WebToolContext context_;
};

class WebSearchTool final : public WebTool {
public:
    explicit WebSearchTool(WebToolContext c) : WebTool("web_search", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* query = string_argument(args, "query");
        if (!query) co_return ToolOutcome::failure("Missing 'query' parameter");
        json::Value body = json::Value::object();
        body["max_results"] = max_results_of(args);
        body["query"] = *query;
        auto job = [context = context_, body = json::to_compact(body)](std::shared_ptr<const std::atomic<bool>> cancel) {
            return exchange(context, kSearchPath, "Search", body, cancel, [](const std::string& text) {
                auto parsed = json::from_text<web::SearchResponse>(text);
                if (auto failure = parse_failure(parsed)) return ToolOutcome::failure(std::move(*failure));
                return ToolOutcome::success(search_output(*parsed));
            });
        };
        co_return co_await on_pool(std::move(job));
    }
};

class WebFetchTool final : public WebTool {
public:
    explicit WebFetchTool(WebToolContext c) : WebTool("web_fetch", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* url = string_argument(args, "url");
        if (!url) co_return ToolOutcome::failure("Missing 'url' parameter");
        if (auto refused = address_refusal(*url)) {
            co_return ToolOutcome::failure(fmt::format("Invalid 'url' parameter: {}", *refused));
        }
        json::Value body = json::Value::object();
        body["url"] = *url;
        auto job = [context = context_, body = json::to_compact(body)](std::shared_ptr<const std::atomic<bool>> cancel) {
            return exchange(context, kFetchPath, "Fetch", body, cancel, [](const std::string& text) {
                auto parsed = json::from_text<web::FetchResponse>(text);
                if (auto failure = parse_failure(parsed)) return ToolOutcome::failure(std::move(*failure));
                if (parsed->title && !parsed->title->empty()) {
                    return ToolOutcome::success(bounded_result(fmt::format("# {}\n\n{}", *parsed->title, parsed->content)));
                }
                return ToolOutcome::success(bounded_result(std::move(parsed->content)));
            });
        };
        co_return co_await on_pool(std::move(job));
    }
};

}  // namespace

std::vector<std::unique_ptr<Tool>> make_web_tools(WebToolContext context) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<WebSearchTool>(context));
    tools.push_back(std::make_unique<WebFetchTool>(std::move(context)));
    return tools;
}

}  // namespace talvo
