#include "platform/global_keys/x11_global_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/desktop_session.hpp"
#include "base/logging.hpp"
#include "platform/global_keys/key_names.hpp"

namespace talvo::platform::global_keys {

using shell::KeyState;
using shell::Shortcut;
using shell::ShortcutHandler;

namespace {

constexpr std::string_view kLog = "talvo_lib::platform::global_keys";

// Xlib's error handler is one per process: while a grab is checked, errors
// of our connection are caught here and the rest go to the handler before.
Display* g_trapped = nullptr;
int g_trapped_code = 0;
XErrorHandler g_previous = nullptr;

int trap_errors(Display* display, XErrorEvent* error) {
    if (display == g_trapped) {
        if (g_trapped_code == 0) g_trapped_code = error->error_code;
        return 0;
    }
    return g_previous ? g_previous(display, error) : 0;
}

struct Modifiers {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = Mod2Mask;
};

// Which ModN bits Alt, Super and NumLock sit on, from the modifier map.
Modifiers read_modifiers(Display* display) {
    Modifiers out;
    bool alt = false, super = false, num = false;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return out;
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
            if (code == 0) continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            const unsigned bit = 1u << mod;
            if (!alt && (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L)) alt = true, out.alt = bit;
            if (!super && (sym == XK_Super_L || sym == XK_Super_R)) super = true, out.super = bit;
            if (!num && sym == XK_Num_Lock) num = true, out.num_lock = bit;
        }
    }
    XFreeModifiermap(map);
    return out;
}

}  // namespace

struct X11GlobalKeys::State {
    struct Grab {
        Shortcut shortcut;
        std::shared_ptr<ShortcutHandler> handler;
        KeyCode keycode = 0;
        unsigned mask = 0;
        // The key whose press is held, 0 when none: its release ends the
        // chord even when the keys moved meanwhile.
        KeyCode held = 0;
        // Why the chord is not grabbed now (keycode 0), after a mapping change.
        std::string lost;
    };

    Display* display = nullptr;
    Window root = 0;
    Modifiers mods;
    std::vector<Grab> grabs;

    unsigned chord_mask() const { return ControlMask | ShiftMask | mods.alt | mods.super; }

    unsigned mask_of(const Shortcut& s) const {
        unsigned mask = 0;
        if (s.modifiers & Shortcut::Control) mask |= ControlMask;
        if (s.modifiers & Shortcut::Shift) mask |= ShiftMask;
        if (s.modifiers & Shortcut::Alt) mask |= mods.alt;
        if (s.modifiers & Shortcut::Super) mask |= mods.super;
        return mask;
    }

    static std::vector<unsigned> lock_variants(const Modifiers& m) {
        return {0u, LockMask, m.num_lock, m.num_lock | LockMask};
    }
    std::vector<unsigned> lock_variants() const { return lock_variants(mods); }

    Result<KeyCode> keycode_of(const Shortcut& s) const {
        auto name = keysym_name_for_code(s.code);
        if (!name) return IoError::other("the key " + s.code + " has no X11 name");
        const KeySym sym = XStringToKeysym(std::string(*name).c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (code == 0) return IoError::other("the key " + s.code + " is not on this keyboard");
        return code;
    }

    // Grabs every lock variant; the X error code, 0 when all went through.
    int grab_variants(KeyCode code, unsigned mask) {
        XSync(display, False);
        g_trapped = display;
        g_trapped_code = 0;
        g_previous = XSetErrorHandler(trap_errors);
        for (unsigned lock : lock_variants()) XGrabKey(display, code, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        const int code_seen = g_trapped_code;
        XSetErrorHandler(g_previous);
        g_trapped = nullptr;
        if (code_seen != 0) ungrab_variants(code, mask);
        return code_seen;
    }

    void ungrab_variants(KeyCode code, unsigned mask) {
        for (unsigned lock : lock_variants()) XUngrabKey(display, code, mask | lock, root);
        XFlush(display);
    }

    // The keys moved: every chord again, by its keysym. The server sends a
    // mapping change for much more than a moved key (the next key from
    // another keyboard than the last one, XTest's after a paste among them),
    // so a chord still in place is left alone, and a moved one is grabbed on
    // its new key before the old is let go: a press in a gap would reach the
    // focused application, and another client could take the chord for
    // good. A chord held now stays held: its key's release still comes, and
    // must still be heard.
    // A chord that could not be had again is not held (keycode 0), so the
    // next change and retry() try it again.
    void regrab() {
        const Modifiers before = mods;
        mods = read_modifiers(display);
        std::vector<std::pair<KeyCode, unsigned>> released;
        for (auto& g : grabs) {
            auto code = keycode_of(g.shortcut);
            const KeyCode new_code = code ? *code : 0;
            const unsigned new_mask = mask_of(g.shortcut);
            if (g.keycode != 0 && new_code == g.keycode && new_mask == g.mask && before.num_lock == mods.num_lock)
                continue;
            std::string lost;
            if (!code) {
                lost = code.error().detail();
            } else if (int e = grab_variants(new_code, new_mask); e != 0) {
                lost = e == BadAccess ? shell::to_string(g.shortcut) + " is taken by another application"
                                      : "cannot grab " + shell::to_string(g.shortcut) + ": X error " + std::to_string(e);
            }
            if (!lost.empty() && lost != g.lost) log::warn(kLog, "A shortcut is not grabbed after a keyboard change: {}", lost);
            if (lost.empty() && !g.lost.empty()) log::info(kLog, "{} is grabbed again", shell::to_string(g.shortcut));
            if (g.keycode != 0) {
                for (unsigned lock : lock_variants(before)) released.emplace_back(g.keycode, g.mask | lock);
            }
            g.keycode = lost.empty() ? new_code : 0;
            g.mask = new_mask;
            g.lost = std::move(lost);
        }
        // Only what no chord holds now: two chords may have swapped keys.
        for (const auto& [code, mask] : released) {
            const bool held_now = std::any_of(grabs.begin(), grabs.end(), [&, code = code, mask = mask](const Grab& g) {
                if (g.keycode == 0 || g.keycode != code) return false;
                for (unsigned lock : lock_variants()) {
                    if ((g.mask | lock) == mask) return true;
                }
                return false;
            });
            if (!held_now) XUngrabKey(display, code, mask, root);
        }
        XFlush(display);
    }
};

X11GlobalKeys::X11GlobalKeys(std::unique_ptr<State> state) : s_(std::move(state)) {}

X11GlobalKeys::~X11GlobalKeys() {
    if (!s_->display) return;
    ungrab_all();
    XCloseDisplay(s_->display);
}

Result<std::unique_ptr<X11GlobalKeys>> X11GlobalKeys::open(std::optional<std::string> display_name) {
    if (!display_name && !x11_session()) return IoError::other(std::string(kNeedsX11));
    Display* display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
    if (!display) return IoError::other(std::string(kNeedsX11) + ": the display cannot be opened");
    auto state = std::make_unique<State>();
    state->display = display;
    state->root = DefaultRootWindow(display);
    state->mods = read_modifiers(display);
    Bool supported = False;
    // Removes the repeated releases; the repeated presses still come.
    XkbSetDetectableAutoRepeat(display, True, &supported);
    return std::unique_ptr<X11GlobalKeys>(new X11GlobalKeys(std::move(state)));
}

int X11GlobalKeys::connection_fd() const { return ConnectionNumber(s_->display); }

std::size_t X11GlobalKeys::grabbed() const { return s_->grabs.size(); }

std::vector<X11GlobalKeys::Lost> X11GlobalKeys::lost() const {
    std::vector<Lost> out;
    for (const auto& g : s_->grabs) {
        if (g.keycode == 0) out.push_back({g.shortcut, g.lost});
    }
    return out;
}

void X11GlobalKeys::retry() {
    if (std::none_of(s_->grabs.begin(), s_->grabs.end(), [](const State::Grab& g) { return g.keycode == 0; })) return;
    s_->regrab();
}

Result<void> X11GlobalKeys::grab(const Shortcut& shortcut, ShortcutHandler handler) {
    auto code = s_->keycode_of(shortcut);
    if (!code) return code.take_error();
    const unsigned mask = s_->mask_of(shortcut);
    for (const auto& g : s_->grabs) {
        if (g.keycode == *code && g.mask == mask) return IoError::other(shell::to_string(shortcut) + " is already registered");
    }
    if (int e = s_->grab_variants(*code, mask); e != 0) {
        if (e == BadAccess) return IoError::other(shell::to_string(shortcut) + " is taken by another application");
        return IoError::other("cannot grab " + shell::to_string(shortcut) + ": X error " + std::to_string(e));
    }
    s_->grabs.push_back({shortcut, std::make_shared<ShortcutHandler>(std::move(handler)), *code, mask, 0, {}});
    return {};
}

void X11GlobalKeys::ungrab_all() {
    for (const auto& g : s_->grabs) {
        if (g.keycode != 0) s_->ungrab_variants(g.keycode, g.mask);
    }
    s_->grabs.clear();
}

void X11GlobalKeys::dispatch() {
    Display* d = s_->display;
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.xmapping.request != MappingPointer) s_->regrab();
            continue;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        const KeyCode code = static_cast<KeyCode>(ev.xkey.keycode);
        if (ev.type == KeyRelease && XEventsQueued(d, QueuedAfterReading) > 0) {
            // Without detectable auto-repeat a repeat is a release and a press
            // at the same instant: both are dropped.
            XEvent next;
            XPeekEvent(d, &next);
            if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
                XNextEvent(d, &next);
                continue;
            }
        }
        // The handler may grab or ungrab: take what it needs first.
        std::shared_ptr<ShortcutHandler> handler;
        Shortcut shortcut;
        KeyState state = KeyState::Pressed;
        for (auto& g : s_->grabs) {
            if (ev.type == KeyPress) {
                if (g.keycode != code) continue;
                if ((ev.xkey.state & s_->chord_mask()) != g.mask) continue;
                if (g.held != 0) break;  // a held key's repeat
                g.held = code;
            } else {
                if (g.held != code) continue;  // released modifiers may differ from the press
                g.held = 0;
                state = KeyState::Released;
            }
            handler = g.handler;
            shortcut = g.shortcut;
            break;
        }
        if (handler && *handler) (*handler)(shortcut, state);
    }
}

}  // namespace talvo::platform::global_keys
