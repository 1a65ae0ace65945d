#pragma once
// The focused element through AT-SPI, spoken over a D-Bus connection of the
// probe's own to the desktop's accessibility bus.
//
// The bus is found once (AT_SPI_BUS_ADDRESS, else org.a11y.Bus's GetAddress
// on the session bus); without it every probe answers "automation
// unavailable". A lookup that timed out is tried again by the next probe.
// The calls run on the caller's thread, each bounded, a whole probe at most
// kFocusProbeLimit. libatspi's own connection is not used: it
// is the one this process's accessibility bridge answers on, dispatched by
// the GTK main loop, and a probe sharing it would have to hold that loop
// (the hotkeys, the pill) for the whole of its round trips. A bus lost later
// only fails probes.
//
// The active application window, then the FOCUSED element in it (a
// Collection match), fill the record: role, EDITABLE, "xml-roles", whether
// it lies inside a web document, its text, and the X top-level window that
// holds the keyboard focus. Only the application whose process owns that X
// window (_NET_WM_PID against the bus's peer process, where both are known)
// answers: an ACTIVE state left behind elsewhere, or a focused window with
// no accessibility, gives no answer rather than another application's
// element. A password field's text is never read. The
// focused window's class comes from X alone, on the caller's thread. The
// selection is the focused element's first selected range.

#include <chrono>
#include <memory>

#include "platform/focus/focus.hpp"

namespace talvo::platform::focus {

// One call on the bus: a focused application that does not answer in this
// time is taken as gone.
inline constexpr std::chrono::milliseconds kAtspiCallLimit{400};
// Finding the accessibility bus: one lookup.
inline constexpr std::chrono::milliseconds kBusLookupLimit{500};
// A whole probe, as its caller waits for it: below the focus checks' 2 s.
inline constexpr std::chrono::milliseconds kFocusProbeLimit{1500};

std::shared_ptr<FocusProbe> make_atspi_focus_probe();

}  // namespace talvo::platform::focus
