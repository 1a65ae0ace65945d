#include "platform/input/xdo_input.hpp"

extern "C" {
#include <xdo.h>
}

#include <set>
#include <string>

#include "base/desktop_session.hpp"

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

class XdoContext final : public InputContext {
public:
    explicit XdoContext(xdo_t* xdo) : xdo_(xdo) {}

    ~XdoContext() override {
        // No key stays held for the user, whatever went wrong in between.
        for (Key key : down_) xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, keysym_of(key), delay_for(xdo_, key));
        xdo_free(xdo_);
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

    Result<void> click(Key key) override {
        if (xdo_send_keysequence_window(xdo_, CURRENTWINDOW, keysym_of(key), delay_for(xdo_, key)) != 0) return failed("press", key);
        return {};
    }

    // libxdo types no line break itself: each one is a Return.
    Result<void> type_text(std::string_view utf8) override {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = utf8.find('\n', start);
            const std::string line(utf8.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (!line.empty() && xdo_enter_text_window(xdo_, CURRENTWINDOW, line.c_str(), kDelay) != 0) {
                return AppError::injection("the text could not be typed");
            }
            if (end == std::string_view::npos) return {};
            if (auto r = click(Key::Return); !r) return r;
            start = end + 1;
        }
    }

private:
    xdo_t* xdo_;
    std::set<Key> down_;
};

class XdoInput final : public InputSystem {
public:
    Result<std::unique_ptr<InputContext>> create_context() override {
        if (!x11_session()) return AppError::injection(std::string(kInputNeedsX11));
        xdo_t* xdo = xdo_new(nullptr);
        if (!xdo) return AppError::injection(std::string(kInputNeedsX11) + ": the display cannot be opened");
        return std::unique_ptr<InputContext>(std::make_unique<XdoContext>(xdo));
    }
};

}  // namespace

std::shared_ptr<InputSystem> make_xdo_input_system() { return std::make_shared<XdoInput>(); }

}  // namespace talvo::platform::input
