#include "stalled_writes.hpp"

#include <dlfcn.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <vector>

extern "C" {
#include <X11/Xlib.h>
}

#include "x_client.hpp"

namespace talvo::test {

struct Stall {
    std::array<unsigned char, 6> press{};  // the start of XTest's FakeInput request
    std::function<bool()> until;
    std::atomic<bool> stalled = false;
};

namespace {

thread_local Stall* current = nullptr;

bool carries(const Stall& s, const iovec* iov, int n) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < n; ++i) {
        const auto* p = static_cast<const unsigned char*>(iov[i].iov_base);
        bytes.insert(bytes.end(), p, p + iov[i].iov_len);
    }
    return std::search(bytes.begin(), bytes.end(), s.press.begin(), s.press.end()) != bytes.end();
}

}  // namespace

StalledKeyPress::StalledKeyPress(const std::string& keysym, std::function<bool()> until)
    : stall_(std::make_unique<Stall>()) {
    Stall* s = stall_.get();
    s->until = std::move(until);
    if (Display* d = XOpenDisplay(nullptr)) {
        int major = 0, event = 0, error = 0;
        XQueryExtension(d, "XTEST", &major, &event, &error);
        const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
        // Opcode, FakeInput, a length of 9 words (little-endian), KeyPress, the key.
        s->press = {static_cast<unsigned char>(major), 2, 9, 0, KeyPress, code};
        XCloseDisplay(d);
    }
    current = s;
}

StalledKeyPress::~StalledKeyPress() {
    if (current == stall_.get()) current = nullptr;
}

bool StalledKeyPress::stalled() const { return stall_->stalled; }

}  // namespace talvo::test

extern "C" ssize_t writev(int fd, const iovec* iov, int n) {
    using Writev = ssize_t (*)(int, const iovec*, int);
    static const auto real = reinterpret_cast<Writev>(dlsym(RTLD_NEXT, "writev"));
    const ssize_t written = real(fd, iov, n);
    using talvo::test::current;
    if (current && !current->stalled && written > 0 && talvo::test::carries(*current, iov, n)) {
        current->stalled = true;
        talvo::test::wait_until(current->until, std::chrono::seconds(10));
    }
    return written;
}
