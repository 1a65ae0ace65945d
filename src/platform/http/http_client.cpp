/*
 * Runs one blocking HTTP transfer per call on a fresh libcurl handle, with helpers that build
 * requests and make replies readable. stream() checks the headers, sets the options and gives
 * libcurl a Transfer on its own stack, which the header, body and progress callbacks update while
 * curl_easy_perform runs. The end of the final reply head divides the outcomes: a failure before
 * it is an HttpError, one after it is a Completion carrying body_error or stopped. send() is
 * stream() with a handler that collects the body.
 */
#include "platform/http/http_client.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/header_value.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace talvo::http {
namespace {

// libcurl's global setup is not thread-safe in all its builds, and curl_easy_init would run it
// implicitly. The once flag lets Clients be constructed on several threads at once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters free libcurl's C objects on the early error returns as well as at the normal end.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Header names are case-insensitive, so "Location:" and "LOCATION:" both match "location:". The
// casts matter: std::tolower is undefined for a negative char, which a byte past ASCII may be.
bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), line.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// Only asked about replies that carried a Location. 304 is not in the list, so its head counts as
// final.
bool is_followed_redirect(long status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    // Borrowed from stream()'s argument, so valid only while that call runs.
    const Client::Handlers* handlers = nullptr;
    // Null without a cancel flag; on_progress reads it unchecked because it is installed only when
    // there is one.
    const std::atomic<bool>* cancel = nullptr;
    bool follows_redirects = false;
    bool has_location = false;  // of the response whose head is being read
    bool head_done = false;
    // The transfer was ended on purpose, by a handler or by cancellation; libcurl's resulting
    // error code is then not reported as a body error.
    bool stopped = false;
    // Set together with stopped; it picks the error text when no head had arrived yet.
    bool cancelled = false;
    std::size_t max_reply_bytes = 0;
    std::size_t received = 0;
    // Kept apart from stopped, because exceeding the limit is reported as a body error.
    bool too_large = false;
    int status = 0;
    std::optional<std::string> content_type;

    // The head is complete at the empty line after a final (non-1xx) status
    // that is not a redirect libcurl goes on to follow.
    bool finish_head() {
        // Called at the end of a head, for each body chunk and perhaps once after the transfer;
        // this check keeps on_head to a single call.
        if (head_done) return true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // The code is also 0 while libcurl has received no status.
        if (code < 200) return true;  // an interim reply; the real one follows
        // With redirects on, a 302 with a Location leaves head_done false and the next reply
        // decides; with max_redirects 0 the same 302 is the final status. A chain longer than the
        // limit never gets a final head, so stream() returns an error.
        if (follows_redirects && has_location && is_followed_redirect(code)) return true;
        head_done = true;
        status = static_cast<int>(code);
        char* type = nullptr;
        // The string belongs to the handle, so it is copied; the pointer stays null when the reply
        // has no Content-Type.
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) content_type = type;
        if (handlers->on_head && !handlers->on_head(status)) stopped = true;
        return !stopped;
    }
};

// libcurl passes one header line per call, without a terminating NUL. Returning anything but n
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (t->head_done) return n;  // trailers
    if (starts_with_nocase(line, "HTTP/")) {
        // A status line begins a new reply. Without the reset, the Location of a followed 302
        // would still count for the reply after it.
        t->has_location = false;
    } else if (starts_with_nocase(line, "location:")) {
        t->has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        // Zero differs from n here, so libcurl gives up; finish_head has already set stopped,
        // which marks the abort as wanted.
        if (!t->finish_head()) return 0;
    }
    return n;
}

// Chunks come in libcurl's sizes, so a handler must not expect whole lines or whole characters.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->finish_head()) return CURL_WRITEFUNC_ERROR;
    // Counted before delivery, so the chunk that crosses the limit is withheld entirely: with a
    // limit of 100, chunks of 60 and 50 bytes make 110, and the handler has seen 60. A body of
    // exactly 100 passes.
    t->received += n;
    if (t->max_reply_bytes > 0 && t->received > t->max_reply_bytes) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Without on_data the body is read and dropped, but still counted against the limit.
    if (t->handlers->on_data && !t->handlers->on_data(std::string_view(data, n))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// A nonzero return makes libcurl abort. Both flags are needed: cancelled words the error before
// the head, stopped keeps the abort out of body_error after it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->cancel->load()) return 0;
    t->cancelled = true;
    t->stopped = true;
    return 1;
}

// libcurl's buffer holds the more specific message but may stay empty, in which case the general
// text for the code is used.
std::string failure_text(CURLcode code, const char* errbuf) {
    const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return detail;
}

}  // namespace

// The key is not checked here; stream() refuses it if it holds a character a header value may not
// have. With Get the body would be stored but not sent.
Request json_request(Request::Method method, std::string url, std::string_view bearer_key, std::string body) {
    Request r;
    r.method = method;
    r.url = std::move(url);
    r.headers.push_back({"Authorization", fmt::format("Bearer {}", bearer_key)});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

Request json_post(std::string url, std::string_view bearer_key, std::string body, bool event_stream) {
    Request r = json_request(Request::Method::Post, std::move(url), bearer_key, std::move(body));
    if (event_stream) r.headers.push_back({"Accept", "text/event-stream"});
    return r;
}

Request bare_post(std::string url) {
    Request r;
    r.method = Request::Method::Post;
    r.url = std::move(url);
    // The empty value becomes "Content-Type:" in stream(), which removes the form type libcurl
    // adds to a POST by default.
    r.headers.push_back({"Content-Type", ""});
    return r;
}

Client::Client(Options options) : options_(options) { global_init(); }

// Blocks until the transfer ends and runs the handlers on the calling thread. libcurl holds
// pointers into the request and the handlers, so both must stay unchanged until it returns. The
// handle is new for each call, so no connection is reused between calls.
Result<Completion> Client::stream(const Request& request, const Handlers& handlers) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return HttpError{"error building request: the HTTP library could not start a transfer"};
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& header : request.headers) {
        // libcurl sends a value as it is: a line break in a key would add a
        // header of its own, a NUL would cut the key short, anything past
        // ASCII would go out as raw bytes.
        if (!is_header_value(header.value)) {
            return HttpError{fmt::format(
                "error building request: the value of header {} holds a character that is not printable ASCII",
                header.name)};
        }
        // "Name:" with nothing after the colon keeps libcurl from sending it.
        const std::string line = header.value.empty() ? header.name + ":" : header.name + ": " + header.value;
        // On failure the append returns null and leaves the old list intact, still owned by
        // headers and freed on return.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return HttpError{"error building request: out of memory"};
        (void)headers.release();
        // After the first header the append returns the same list start. Resetting without the
        // release above would free the very list being stored.
        headers.reset(next);
    }
    const bool has_body = request.method != Request::Method::Get;
    // No "Expect: 100-continue" round trip before large bodies.
    if (has_body) {
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        if (!next) return HttpError{"error building request: out of memory"};
        (void)headers.release();
        headers.reset(next);
    }

    Transfer t;
    t.easy = h;
    t.handlers = &handlers;
    t.follows_redirects = options_.max_redirects > 0;
    t.max_reply_bytes = options_.max_reply_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (options_.https_only) {
        // Plain http to "localhost" is refused, since only the literal addresses count as
        // loopback. Redirects are held to https even when the first address was loopback.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, is_loopback_http(request.url) ? "http,https" : "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    }
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    close_sockets_on_exec(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follows_redirects ? 1L : 0L);
    if (t.follows_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    if (options_.total_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    }
    // Verification stays on, against the system's CA store libcurl was built with.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // VERIFYPEER checks the certificate's chain; the value 2 also requires that the certificate
    // names the host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // With the defaults, staying under 1 byte per second for 120 seconds ends the transfer: an
    // HttpError before the head, a body_error after it.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.stall_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_time.count()));
    if (has_body) {
        // A PUT sends its body from memory the way a POST does, under its own name.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so request.body must outlive
        // curl_easy_perform. The explicit size lets a body contain NUL bytes and an empty body
        // count as zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method == Request::Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (request.cancel) {
        t.cancel = request.cancel.get();
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // Progress calls are off by default; without this line on_progress would never run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    // The result can be dropped because a refusal by on_head is already recorded in t.stopped.
    if (code == CURLE_OK && !t.head_done) (void)t.finish_head();  // a reply without a body

    if (!t.head_done) {
        // Asked first, as libcurl's own text would only speak of an aborted callback.
        if (t.cancelled) return HttpError{"error sending request: the request was cancelled"};
        return HttpError{fmt::format("error sending request: {}", failure_text(code, errbuf))};
    }
    Completion done;
    done.status = t.status;
    done.stopped = t.stopped;
    done.content_type = std::move(t.content_type);
    // The size limit comes first because it too leaves an error code. A connection cut after a 200
    // head gives status 200 with body_error set, not a failed Result.
    if (t.too_large) done.body_error = fmt::format("the reply is longer than {} bytes", t.max_reply_bytes);
    else if (code != CURLE_OK && !t.stopped) done.body_error = failure_text(code, errbuf);
    return done;
}

// The handler never asks to stop, so what arrived before a break stays in response.body beside
// body_error.
Result<Response> Client::send(const Request& request) const {
    Response response;
    Handlers handlers;
    handlers.on_data = [&](std::string_view data) {
        response.body.append(data);
        return true;
    };
    auto done = stream(request, handlers);
    if (!done) return done.take_error();
    response.status = done->status;
    response.body_error = std::move(done->body_error);
    response.content_type = std::move(done->content_type);
    return response;
}

// Takes the first charset parameter, comparing its name in lower case. For "text/html;
// Charset=GBK; x=1", the first round cuts out " Charset=GBK" and returns "GBK".
std::optional<std::string> content_type_charset(std::string_view content_type) {
    // type/subtype *( ";" name "=" value ), the value a token or quoted.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t end = content_type.find(';', at + 1);
        std::string_view param = content_type.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        // Moves on before the continues below, which would otherwise loop forever on the same
        // parameter; after the last one it is npos and ends the loop.
        at = end;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = to_lower_full(trim_white_space(param.substr(0, eq)));
        if (name != "charset") continue;
        std::string_view value = trim_white_space(param.substr(eq + 1));
        // The size check keeps a lone quote, which is both front and back, from making size() - 2
        // wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // An empty charset ends the search; later parameters are not tried.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Created only after iconv_open succeeded, so iconv_close never gets the -1 that marks failure.
struct IconvCloser {
    iconv_t cd;
    ~IconvCloser() { iconv_close(cd); }
};

// These labels bypass iconv, so UTF-8 bodies and bodies without a charset get the same treatment
// of bad bytes from utf8_lossy.
bool is_utf8_label(const std::string& charset) {
    const std::string lower = to_lower_full(charset);
    return lower == "utf-8" || lower == "utf8" || lower == "unicode-1-1-utf-8";
}

}  // namespace

std::string decode_text(std::string_view body, const std::optional<std::string>& content_type) {
    const std::optional<std::string> charset = content_type ? content_type_charset(*content_type) : std::nullopt;
    if (!charset || is_utf8_label(*charset)) return utf8_lossy(body);
    iconv_t cd = iconv_open("UTF-8", charset->c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(body);
    const IconvCloser closer{cd};

    std::string out;
    char chunk[4096];
    // iconv's signature wants a non-const pointer, though it does not write to the input.
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    while (in_left > 0) {
        char* dest = chunk;
        std::size_t dest_left = sizeof chunk;
        // Advances in and dest and lowers both counts, so each round resumes at the first
        // unconverted byte.
        const std::size_t r = iconv(cd, &in, &in_left, &dest, &dest_left);
        // Appended before looking at r: what was converted ahead of an error is good output and
        // would be lost otherwise.
        out.append(chunk, sizeof chunk - dest_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        // The chunk is full, not the input bad. Text that needs 10000 bytes of UTF-8 takes at
        // least three rounds of 4096.
        if (errno == E2BIG) continue;
        // A sequence that is not valid here (EILSEQ), or cut off at the end
        // (EINVAL): one replacement, and on after its first byte.
        out.append(kReplacement);
        // Input is left whenever iconv reports these errors, so the count cannot wrap, and
        // dropping a byte each time guarantees that the loop ends.
        ++in;
        --in_left;
        // Null arguments put the converter back in its initial state, so a shift state from before
        // the bad byte does not carry over.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Whatever a stateful charset still holds.
    char* dest = chunk;
    std::size_t dest_left = sizeof chunk;
    iconv(cd, nullptr, nullptr, &dest, &dest_left);
    out.append(chunk, sizeof chunk - dest_left);
    return out;
}

void close_sockets_on_exec(void* easy) {
    auto mark = [](void*, curl_socket_t fd, curlsocktype) -> int {
        set_close_on_exec(fd);
        return CURL_SOCKOPT_OK;
    };
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. libcurl calls it for a new socket before connecting.
    curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_SOCKOPTFUNCTION, +mark);
}

bool is_loopback_http(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool loopback = false;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string_view s(scheme), h(host);
        // libcurl returns an IPv6 host with its brackets. The views point into the strings freed
        // below, so the comparison has to come first.
        loopback = s == "http" && (h == "127.0.0.1" || h == "[::1]");
    }
    curl_free(scheme);
    curl_free(host);
    return loopback;
}

// Steps back from the bound while the first byte left out is a UTF-8 continuation byte. "aé" is 3
// bytes; with bound 2 the cut falls inside "é", moves to 1 and gives "a… (2 more bytes)". The
// bound covers the kept text, not the added note.
std::string excerpt(std::string_view text, std::size_t bound) {
    if (text.size() <= bound) return std::string(text);
    std::size_t end = bound;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}… ({} more bytes)", text.substr(0, end), text.size() - end);
}

// The default case guarantees a phrase, so 299 gives "299 <unknown status code>".
std::string status_display(int status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: phrase = "<unknown status code>"; break;
    }
    return fmt::format("{} {}", status, phrase);
}

}  // namespace talvo::http
