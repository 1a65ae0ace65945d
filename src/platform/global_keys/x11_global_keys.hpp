#pragma once
// Global shortcuts on X11: each chord is a passive grab of its key on the
// root window, through a connection of its own, with the NumLock and
// CapsLock variants so that a lit lock does not hide the chord. Handlers
// hear one Pressed and one Released per physical press: the keyboard's
// auto-repeat (which repeats the press even with detectable auto-repeat)
// is dropped. After a keyboard-mapping change every chord is grabbed again
// by its keysym; one that cannot be had then is lost until a later change
// or retry() gets it.
//
// Not thread-safe: the owner calls everything, the handlers included (from
// dispatch()), on one thread. Xlib stays in the .cpp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::global_keys {

// The error of a session whose shortcuts cannot be grabbed this way.
inline constexpr std::string_view kNeedsX11 = "global shortcuts need an X11 session";

class X11GlobalKeys {
public:
    // Connects to `display`, or without one to $DISPLAY, failing with
    // kNeedsX11 in a Wayland session or without a display.
    static Result<std::unique_ptr<X11GlobalKeys>> open(std::optional<std::string> display = std::nullopt);
    ~X11GlobalKeys();
    X11GlobalKeys(const X11GlobalKeys&) = delete;
    X11GlobalKeys& operator=(const X11GlobalKeys&) = delete;

    // Readable when the server has sent something: call dispatch() then.
    int connection_fd() const;

    // Fails with "Alt+Space is taken by another application" when another
    // client holds the chord, or when the key is not on the keyboard or
    // the chord is already grabbed here.
    Result<void> grab(const shell::Shortcut& shortcut, shell::ShortcutHandler handler);
    void ungrab_all();
    std::size_t grabbed() const;

    // The chords registered but not grabbed now (their key left the keyboard
    // or another client took it after a mapping change), with the reason.
    struct Lost {
        shell::Shortcut shortcut;
        std::string reason;
    };
    std::vector<Lost> lost() const;
    // Tries the lost chords again.
    void retry();

    // Handles everything the server has sent so far, calling the handlers.
    void dispatch();

    struct State;

private:
    explicit X11GlobalKeys(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace talvo::platform::global_keys
