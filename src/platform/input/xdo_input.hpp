#pragma once
// Simulated keyboard input on X11 through libxdo (XTest underneath): keys by
// their keysyms, text typed whatever the layout (characters it lacks go on
// spare keys bound to them, so CJK and emoji reach the application).

#include <chrono>
#include <memory>

#include "platform/input/input.hpp"

namespace talvo::platform::input {

// Between two typed characters: the pace applications were seen to keep up
// with on a heavily loaded machine.
inline constexpr std::chrono::microseconds kKeyDelay{40000};

// A key the layout already has is never remapped: nothing races the
// application's keyboard map, and the X server hands the events on in the
// order they were sent, so the paste (Control, V) goes without a pause.
inline constexpr std::chrono::microseconds kMappedKeyDelay{0};

inline constexpr std::string_view kInputNeedsX11 = "simulated input needs an X11 session";

// Each context opens its own connection to $DISPLAY; on Wayland or without a
// display creating one fails with kInputNeedsX11. A key a context pressed
// and did not release comes up when the context goes.
std::shared_ptr<InputSystem> make_xdo_input_system();

}  // namespace talvo::platform::input
