#pragma once
// AT-SPI's view of the focused element, mapped onto the focus record: roles
// onto control types (and "terminal" onto the terminal mark), the EDITABLE
// state as the TextEdit pattern, the "xml-roles" attribute as the ARIA role,
// and an element inside a web document as the case of a browser's content
// window. AT-SPI has no input-method context, so it stays unknown. Pure: the
// libatspi reader gathers the facts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/focus/focus.hpp"

namespace talvo::platform::focus {

// The window class given to elements inside a web document: it begins as a
// browser's content window class does, which the focus heuristic asks about.
inline constexpr std::string_view kWebDocumentClass = "Chrome_WebDocument";

// The role of a terminal emulator's screen (VTE, Konsole).
inline constexpr std::string_view kTerminalRole = "terminal";

struct AtspiFacts {
    std::string role;  // the role's name as AT-SPI gives it: "entry", "push button"
    bool editable = false;  // the EDITABLE state
    std::optional<std::string> xml_roles;  // the "xml-roles" attribute
    bool in_web_document = false;  // an ancestor is a "document web"
    std::optional<std::string> window_class;  // the top-level window's class
    std::optional<std::string> text;  // the Text interface's whole text
    std::optional<std::uint64_t> top_level_window;
};

// The control type of an AT-SPI role; none for roles the table leaves out.
std::optional<ControlType> control_type_for_role(std::string_view role, bool editable);

FocusedElement element_from_atspi(const AtspiFacts& facts);

}  // namespace talvo::platform::focus
