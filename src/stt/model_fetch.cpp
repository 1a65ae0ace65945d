#include "stt/model_fetch.hpp"

#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace talvo::stt {
namespace {

// Redirects a server may chain before the request counts as failed.
constexpr long kMaxRedirects = 10;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool is_followed_redirect(long status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
    CURL* curl = nullptr;
    const FetchSink* sink = nullptr;
    const FetchControl* control = nullptr;
    // When the last byte (of headers or body) arrived, or the transfer began.
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    curl_off_t last_bytes = 0;
    bool stalled = false;
    bool cancelled = false;
    bool has_location = false;     // of the response whose headers are being read
    bool body_started = false;     // a success response's headers are complete
    std::optional<long> bad_status = {};
    std::optional<AppError> sink_error = {};
};

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), line.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// Sees every header line of every response, redirects included. The end of
// a response's headers decides: follow, fail on the status, or begin the body.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_progress = std::chrono::steady_clock::now();
    const std::string_view line(data, n);
    if (starts_with_nocase(line, "HTTP/")) {
        t.has_location = false;
        return n;
    }
    if (starts_with_nocase(line, "location:")) {
        t.has_location = true;
        return n;
    }
    if (line != "\r\n" && line != "\n") return n;

    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // informational; the real response follows
    if (is_followed_redirect(status) && t.has_location) return n;
    if (status > 299) {
        t.bad_status = status;
        return 0;  // stops the transfer
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.body_started = true;
    auto r = t.sink->on_response(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                             : std::nullopt);
    if (!r) {
        t.sink_error = r.take_error();
        return 0;
    }
    return n;
}

// Called about once a second while nothing arrives, more often otherwise.
int on_progress(void* user, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.control->cancelled && t.control->cancelled->load()) {
        t.cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now_bytes != t.last_bytes) {
        t.last_bytes = now_bytes;
        t.last_progress = now;
    } else if (now - t.last_progress >= t.control->stall_limit) {
        t.stalled = true;
        return 1;
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t.body_started) return 0;  // a body without a success response: never written anywhere
    auto r = t.sink->on_chunk(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n));
    if (!r) {
        t.sink_error = r.take_error();
        return 0;
    }
    return n;
}

}  // namespace

std::optional<FetchFailure> fetch_streamed(const std::string& url, const FetchSink& sink,
                                           const FetchControl& control) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return FetchFailure{FetchFailure::Stage::Request, "failed to start the HTTP client"};
    CURL* c = easy.get();
    Transfer t{c, &sink, &control};
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    http::close_sockets_on_exec(c);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, http::is_loopback_http(url) ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);

    if (t.cancelled) return FetchFailure{FetchFailure::Stage::Cancelled};
    if (t.stalled) return FetchFailure{FetchFailure::Stage::Stalled};

    if (t.sink_error) {
        FetchFailure f{FetchFailure::Stage::Sink};
        f.sink = std::move(t.sink_error);
        return f;
    }
    if (t.bad_status) {
        FetchFailure f{FetchFailure::Stage::Status};
        f.status = *t.bad_status;
        return f;
    }
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        const auto stage = t.body_started ? FetchFailure::Stage::Body : FetchFailure::Stage::Request;
        return FetchFailure{stage, std::move(text)};
    }
    if (!t.body_started) {
        // A transfer that ended without a final response we accepted, such
        // as a redirect status without a usable address.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        FetchFailure f{FetchFailure::Stage::Status};
        f.status = status;
        return f;
    }
    return std::nullopt;
}

}  // namespace talvo::stt
