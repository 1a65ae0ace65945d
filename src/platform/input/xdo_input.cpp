#include "platform/input/xdo_input.hpp"

extern "C" {
#include <X11/extensions/XTest.h>
#include <xdo.h>
}

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/desktop_session.hpp"
#include "platform/global_keys/key_names.hpp"

namespace talvo::platform::input {
namespace {

const char* keysym_of(Key key) {
    switch (key) {
        case Key::Control: return "Control_L";
        case Key::Return: return "Return";
        case Key::V: return "v";
        case Key::Shift: return "Shift_L";
        case Key::Insert: return "Insert";
    }
    return "";
}

constexpr useconds_t kDelay = static_cast<useconds_t>(kKeyDelay.count());

useconds_t delay_for(xdo_t* xdo, Key key) {
    const KeySym sym = XStringToKeysym(keysym_of(key));
    if (sym != NoSymbol && XKeysymToKeycode(xdo->xdpy, sym) != 0) return static_cast<useconds_t>(kMappedKeyDelay.count());
    return kDelay;
}

AppError failed(std::string_view what, Key key) {
    return AppError::injection(std::string("cannot ") + std::string(what) + " the key " + std::string(key_name(key)));
}

// Characters the layout lacks are typed on spare key codes bound to them. An
// application reads the keyboard map lazily, when it handles a key, so a
// binding undone right after its key (libxdo's way) loses the character
// whenever the application is slower than the undo. A binding here stays until
// the input system goes; a spare code is bound anew only for the character
// typed longest ago, and only when every spare code is taken.
class SpareKeys {
public:
    ~SpareKeys() {
        std::lock_guard lock(m_);
        if (!d_) return;
        KeySym none = NoSymbol;
        for (const auto& [code, use] : codes_) {
            if (use.sym != NoSymbol) XChangeKeyboardMapping(d_, code, 1, &none, 1);
        }
        XCloseDisplay(d_);
    }

    // The key code that types `sym` from now on, or 0 when none can.
    KeyCode code_for(KeySym sym) {
        std::lock_guard lock(m_);
        if (!d_ && !open()) return 0;
        ++clock_;
        for (auto& [code, use] : codes_) {
            if (use.sym == sym && bound_to(code) == sym) {
                use.last = clock_;
                return code;
            }
        }
        for (;;) {
            auto pick = codes_.end();
            for (auto it = codes_.begin(); it != codes_.end(); ++it) {
                if (pick == codes_.end() || it->second.last < pick->second.last) pick = it;
            }
            if (pick == codes_.end()) return 0;
            const KeyCode code = pick->first;
            // Someone else may have taken a code that was free; a new layout
            // may have cleared ours.
            if (const KeySym now = bound_to(code); now != NoSymbol && now != pick->second.sym) {
                codes_.erase(pick);
                continue;
            }
            KeySym both[2] = {sym, sym};  // the same with Shift held
            XChangeKeyboardMapping(d_, code, 2, both, 1);
            XSync(d_, False);
            pick->second = {sym, clock_};
            return code;
        }
    }

    // Whether `code` is one of ours (libxdo's own map of the layout may list it).
    bool owns(KeyCode code) {
        std::lock_guard lock(m_);
        return codes_.count(code) != 0;
    }

private:
    struct Use {
        KeySym sym = NoSymbol;
        std::uint64_t last = 0;
    };

    bool open() {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return false;
        int lo = 0, hi = 0, per = 0;
        XDisplayKeycodes(d_, &lo, &hi);
        KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
        if (!map) return true;
        std::vector<KeyCode> free;
        for (int code = lo; code <= hi; ++code) {
            bool unused = true;
            for (int k = 0; k < per; ++k) unused = unused && map[(code - lo) * per + k] == NoSymbol;
            if (unused) free.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
        // The last one stays free for libxdo, which binds a key of its own for
        // anything it finds missing.
        if (!free.empty()) free.pop_back();
        for (KeyCode code : free) codes_[code] = {};
        return true;
    }

    KeySym bound_to(KeyCode code) {
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d_, code, 1, &per);
        if (!map) return NoSymbol;
        const KeySym first = per > 0 ? map[0] : NoSymbol;
        XFree(map);
        return first;
    }

    std::mutex m_;
    Display* d_ = nullptr;
    std::map<KeyCode, Use> codes_;
    std::uint64_t clock_ = 0;
};

// The keysym that stands for a character: Latin-1 has its own, the rest are
// Unicode keysyms.
KeySym keysym_of(char32_t c) {
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000 | c;
}

// The characters of valid UTF-8 text with their byte spans.
struct Char {
    char32_t c;
    std::size_t at, len;
};

std::vector<Char> characters(std::string_view s) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back({c, i, len});
        i += len;
    }
    return out;
}

// One connection kept between pastes: opening the display and reading its
// keyboard map for each cost a paste milliseconds. libxdo reads the map once,
// at its connection's start, so a connection that heard the map change since
// (another layout, a spare key bound) is closed and a new one opened.
class Connections {
public:
    ~Connections() {
        if (idle_) xdo_free(idle_);
    }

    xdo_t* take() {
        std::lock_guard lock(m_);
        if (xdo_t* kept = std::exchange(idle_, nullptr)) {
            if (!mapping_changed(kept->xdpy)) return kept;
            xdo_free(kept);
        }
        return xdo_new(nullptr);
    }

    void give_back(xdo_t* xdo) {
        std::lock_guard lock(m_);
        if (idle_) xdo_free(idle_);
        idle_ = xdo;
    }

private:
    static bool mapping_changed(Display* d) {
        bool changed = false;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MappingNotify) changed = true;
        }
        return changed;
    }

    std::mutex m_;
    xdo_t* idle_ = nullptr;
};

class XdoContext final : public InputContext {
public:
    XdoContext(xdo_t* xdo, std::shared_ptr<SpareKeys> spare, std::shared_ptr<Connections> connections)
        : xdo_(xdo), spare_(std::move(spare)), connections_(std::move(connections)) {}

    ~XdoContext() override {
        // No key stays held for the user, whatever went wrong in between.
        for (Key key : down_) xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, keysym_of(key), delay_for(xdo_, key));
        XSync(xdo_->xdpy, False);
        connections_->give_back(xdo_);
    }

    Result<void> press(Key key) override {
        if (xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, keysym_of(key), delay_for(xdo_, key)) != 0) {
            return failed("press", key);
        }
        down_.insert(key);
        return {};
    }

    Result<void> release(Key key) override {
        const bool ok = xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, keysym_of(key), delay_for(xdo_, key)) == 0;
        if (ok) down_.erase(key);
        if (!ok) return failed("release", key);
        return {};
    }

    // The press and the release leave in one write: this thread held up
    // between the two (a busy machine) would leave the key down past the
    // display's repeat delay, and a repeated V pastes twice.
    Result<void> click(Key key) override {
        const KeySym sym = XStringToKeysym(keysym_of(key));
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(xdo_->xdpy, sym);
        if (code == 0) {  // libxdo binds a key for it first
            if (xdo_send_keysequence_window(xdo_, CURRENTWINDOW, keysym_of(key), kDelay) != 0) return failed("press", key);
            return {};
        }
        if (!XTestFakeKeyEvent(xdo_->xdpy, code, True, CurrentTime) || !XTestFakeKeyEvent(xdo_->xdpy, code, False, CurrentTime)) {
            return failed("press", key);
        }
        XFlush(xdo_->xdpy);
        return {};
    }

    // libxdo types no line break itself: each one is a Return.
    Result<void> type_text(std::string_view utf8) override {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = utf8.find('\n', start);
            if (auto r = type_line(utf8.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)); !r) {
                return r;
            }
            if (end == std::string_view::npos) return {};
            if (auto r = click(Key::Return); !r) return r;
            start = end + 1;
        }
    }

private:
    // Runs the layout has go through libxdo; each other character is pressed
    // on a spare key bound to it beforehand.
    Result<void> type_line(std::string_view line) {
        std::size_t run = 0;
        const auto flush = [&](std::size_t upto) -> bool {
            if (upto <= run) return true;
            const std::string text(line.substr(run, upto - run));
            const bool ok = xdo_enter_text_window(xdo_, CURRENTWINDOW, text.c_str(), kDelay) == 0;
            XSync(xdo_->xdpy, False);
            return ok;
        };
        for (const Char& ch : characters(line)) {
            if (ch.c < 0x20 || ch.c == 0x7f || in_layout(keysym_of(ch.c))) continue;
            if (!flush(ch.at)) return AppError::injection("the text could not be typed");
            run = ch.at + ch.len;
            const KeyCode code = spare_->code_for(keysym_of(ch.c));
            if (code == 0) return AppError::injection("the text could not be typed");
            XTestFakeKeyEvent(xdo_->xdpy, code, True, CurrentTime);
            XTestFakeKeyEvent(xdo_->xdpy, code, False, CurrentTime);
            XSync(xdo_->xdpy, False);
            usleep(kDelay);
        }
        if (!flush(line.size())) return AppError::injection("the text could not be typed");
        return {};
    }

    bool in_layout(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(xdo_->xdpy, sym);
        return code != 0 && !spare_->owns(code);
    }

    xdo_t* xdo_;
    std::shared_ptr<SpareKeys> spare_;
    std::shared_ptr<Connections> connections_;
    std::set<Key> down_;
};

class XdoInput final : public InputSystem {
public:
    ~XdoInput() override {
        if (query_) xdo_free(query_);
    }

    Result<std::unique_ptr<InputContext>> create_context() override {
        if (!x11_session()) return AppError::injection(std::string(kInputNeedsX11));
        xdo_t* xdo = connections_->take();
        if (!xdo) return AppError::injection(std::string(kInputNeedsX11) + ": the display cannot be opened");
        return std::unique_ptr<InputContext>(std::make_unique<XdoContext>(xdo, spare_, connections_));
    }

    // On a connection kept for it: a wait for held keys asks every few
    // milliseconds.
    std::optional<bool> modifiers_held() override {
        if (!x11_session()) return std::nullopt;
        std::lock_guard lock(query_m_);
        if (!query_) query_ = xdo_new(nullptr);
        if (!query_) return std::nullopt;
        charcodemap_t* keys = nullptr;
        int n = 0;
        const int failed = xdo_get_active_modifiers(query_, &keys, &n);
        std::free(keys);
        if (failed != 0) return std::nullopt;
        return n > 0;
    }

    // The key codes a global shortcut grabs for these keysyms.
    std::optional<bool> keys_down(const std::vector<std::string>& codes) override {
        if (!x11_session()) return std::nullopt;
        std::lock_guard lock(query_m_);
        if (!query_) query_ = xdo_new(nullptr);
        if (!query_) return std::nullopt;
        char map[32] = {};
        XQueryKeymap(query_->xdpy, map);
        for (const std::string& code : codes) {
            const auto name = global_keys::keysym_name_for_code(code);
            if (!name) continue;
            const KeySym sym = XStringToKeysym(std::string(*name).c_str());
            const KeyCode key = sym == NoSymbol ? 0 : XKeysymToKeycode(query_->xdpy, sym);
            if (key != 0 && (map[key / 8] & (1 << (key % 8))) != 0) return true;
        }
        return false;
    }

private:
    std::shared_ptr<SpareKeys> spare_ = std::make_shared<SpareKeys>();
    std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
    std::mutex query_m_;
    xdo_t* query_ = nullptr;
};

}  // namespace

std::shared_ptr<InputSystem> make_xdo_input_system() { return std::make_shared<XdoInput>(); }

}  // namespace talvo::platform::input
