#include "support/fake_browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "support/fake_sign_in_servers.hpp"

namespace talvo::test {
namespace {

struct Address {
    unsigned short port = 0;
    std::string target;
};

std::optional<Address> loopback_address(const std::string& url) {
    static const std::regex kUrl(R"(http://127\.0\.0\.1:(\d+)(/.*)?)");
    std::smatch m;
    if (!std::regex_match(url, m, kUrl)) return std::nullopt;
    return Address{static_cast<unsigned short>(std::stoi(m[1])), m[2].matched ? std::string(m[2]) : "/"};
}

std::string browser_request(const Address& a) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: FakeBrowser/1.0\r\nAccept: text/html\r\n\r\n", a.target,
        a.port);
}

std::optional<std::string> location_of(const std::string& reply) {
    static const std::regex kLocation(R"(\r\n[Ll]ocation: ([^\r\n]*)\r\n)");
    if (reply.rfind("HTTP/1.1 302", 0) != 0) return std::nullopt;
    std::smatch m;
    if (!std::regex_search(reply, m, kLocation)) return std::nullopt;
    return std::string(m[1]);
}

}  // namespace

std::optional<std::string> exchange_raw(unsigned short port, std::string_view request, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A peer that stops reading (a refused request) may cut the sending short.
    while (!request.empty()) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed (or reset): what arrived is the answer
        received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

FakeBrowser::~FakeBrowser() {
    for (auto& t : visits_) t.join();
}

void FakeBrowser::set(Mode mode, std::string line) {
    std::lock_guard lock(m_);
    mode_ = mode;
    line_ = std::move(line);
}

void FakeBrowser::act_as(Page page) {
    std::lock_guard lock(m_);
    mode_ = Mode::Page;
    page_ = std::move(page);
}

Result<void> FakeBrowser::open(const std::string& url) {
    std::lock_guard lock(m_);
    opened_.push_back(url);
    finished_ = false;
    answer_.reset();
    visits_.emplace_back([this, url, mode = mode_, line = line_, page = page_] { visit(url, mode, line, page); });
    return {};
}

void FakeBrowser::visit(std::string url, Mode mode, std::string line, Page page) {
    std::optional<std::string> answer;
    std::string trouble;
    if (mode == Mode::SendLine) {
        const auto query = url.substr(url.find('?') == std::string::npos ? url.size() : url.find('?') + 1);
        const auto redirect = loopback_address(form_value(decode_form(query), "redirect_uri"));
        if (!redirect) trouble = "no loopback redirect_uri in " + url;
        else answer = exchange_raw(redirect->port, line);
    } else if (mode == Mode::Page) {
        const std::string next = page(url);
        const auto callback = loopback_address(next);
        if (!callback) trouble = "the page at " + url + " sent the browser nowhere: " + next;
        else answer = exchange_raw(callback->port, browser_request(*callback));
    } else if (mode != Mode::Nothing) {
        const auto page = loopback_address(url);
        const auto reply = page ? exchange_raw(page->port, browser_request(*page)) : std::nullopt;
        std::optional<std::string> location = reply ? location_of(*reply) : std::nullopt;
        if (location && mode == Mode::ForgeState) {
            *location = std::regex_replace(*location, std::regex("([?&]state=)[^&]*"), "$1forged-state");
        }
        const auto callback = location ? loopback_address(*location) : std::nullopt;
        if (!callback) trouble = "no redirect to loopback from " + url + ": " + reply.value_or("<no reply>");
        else answer = exchange_raw(callback->port, browser_request(*callback));
    }
    std::lock_guard lock(m_);
    answer_ = std::move(answer);
    trouble_ = std::move(trouble);
    finished_ = true;
    done_.notify_all();
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(m_);
    return opened_;
}

std::optional<std::string> FakeBrowser::answer(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    if (!done_.wait_for(lock, limit, [&] { return finished_; })) return std::nullopt;
    return answer_;
}

std::string FakeBrowser::trouble() const {
    std::lock_guard lock(m_);
    return trouble_;
}

PortOccupier::PortOccupier(std::vector<unsigned short> ports) {
    for (const unsigned short port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // As the sign-in's own listener binds: a port whose last connection
        // lingers in TIME_WAIT is free, one that another socket listens on
        // is not.
        const int one = 1;
        if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
            why_ = fmt::format("port {} is taken on this machine: {}", port, std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return;
        }
        fds_.push_back(fd);
    }
}

PortOccupier::~PortOccupier() {
    for (const int fd : fds_) ::close(fd);
}

}  // namespace talvo::test
