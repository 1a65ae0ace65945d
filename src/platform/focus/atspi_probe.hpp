#pragma once
// The focused element through AT-SPI (libatspi) on the desktop's
// accessibility bus.
//
// libatspi ends the whole process when it cannot reach that bus, so before
// its first call the probe finds the bus itself (AT_SPI_BUS_ADDRESS, else
// org.a11y.Bus's GetAddress on the session bus) and connects once; without
// it every probe answers "automation unavailable". The libatspi calls run on
// the main loop's thread once a main loop runs (the bus connection's only
// reader), else on one thread of the probe's own; each call is bounded, a
// caller waits at most kFocusProbeLimit, and a probe past that makes no more
// calls. A bus lost later only fails probes.
//
// The active application window, then the FOCUSED element in it (a
// Collection match), fill the record: role, EDITABLE, "xml-roles", whether
// it lies inside a web document, its text, and the X top-level window that
// holds the keyboard focus. A password field's text is never read. The
// focused window's class comes from X alone, on the caller's thread.

#include <chrono>
#include <memory>

#include "platform/focus/focus.hpp"

namespace talvo::platform::focus {

// One libatspi call: a focused application that does not answer in this
// time is taken as gone.
inline constexpr std::chrono::milliseconds kAtspiCallLimit{400};
// Finding the accessibility bus, once.
inline constexpr std::chrono::milliseconds kBusLookupLimit{500};
// A whole probe, as its caller waits for it: below the focus checks' 2 s.
inline constexpr std::chrono::milliseconds kFocusProbeLimit{1500};

std::shared_ptr<FocusProbe> make_atspi_focus_probe();

}  // namespace talvo::platform::focus
