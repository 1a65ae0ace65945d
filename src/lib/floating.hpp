#pragma once
// The recording pill ("floating") and the chat window ("chat") appear over
// other applications without taking the keyboard focus from the one the
// dictated text goes to; the chat window takes the focus only while the user
// types into it. These are the four window commands of the front end (each
// answers null and never fails: a failing step is skipped) and the routine
// the setup step runs to make both windows non-activating.

#include <cstdint>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace talvo::lib {

inline constexpr std::string_view kFloatingWindow = "floating";
inline constexpr std::string_view kChatWindow = "chat";

// The pill, in logical units.
inline constexpr platform::shell::LogicalSize kPillSize{120, 40};
// Stands in for the pill's outer width when the shell cannot report it.
inline constexpr std::uint32_t kPillFallbackWidth = 120;
// The pill's top edge sits this far down the primary monitor, below where
// most applications keep the text being written.
inline constexpr double kPillTopFraction = 0.72;

// Centred horizontally on the monitor, its top at kPillTopFraction of the
// monitor's height; all in physical pixels.
platform::shell::PhysicalPosition pill_position(const platform::shell::Monitor& monitor,
                                                std::uint32_t outer_width);

// "floating": click-through, then hidden.
void hide_floating(platform::shell::Shell& shell);
// "floating": sized, clickable but unfocusable, shown without activation;
// recentred only when it was hidden.
void show_floating_noactivate(platform::shell::Shell& shell);
// "chat" (else "floating"): clickable, focusable, activatable and brought to
// the front, so its message field takes typing.
void floating_activate(platform::shell::Shell& shell);
// "chat" (else "floating"): unfocusable and non-activating again; clicks
// still reach it.
void floating_deactivate(platform::shell::Shell& shell);

// For the setup step, after it made the window unfocusable.
void apply_no_activate(platform::shell::Window& window);

}  // namespace talvo::lib
