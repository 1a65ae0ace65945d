#pragma once
// A window of talvo's as a screen reader meets it: its accessible tree read
// through the accessibility bus, in document order, and where on the screen
// one of its parts lies, so a test can read what a user reads and click
// where a user clicks.

#include <optional>
#include <string>
#include <vector>

#include "x_client.hpp"

namespace talvo::e2e {

// One line per part of the window with this title (a button's or a field's
// name, a text, an entry's shown value), in document order; empty when no
// such window is on the accessibility bus.
std::vector<std::string> accessible_lines(const std::string& window_title);

// Where the first part named `name` with this role ("push button",
// "entry"; empty: any) lies on the screen.
std::optional<test::XGeometry> accessible_box(const std::string& window_title, const std::string& name,
                                              const std::string& role = "");

// Whether a line holding `text` follows the first line holding `after` and
// comes before the next line holding `before` (empty: the page's end): on a
// page, what lies between two parts of it.
bool between(const std::vector<std::string>& lines, const std::string& after, const std::string& text,
             const std::string& before);

}  // namespace talvo::e2e
