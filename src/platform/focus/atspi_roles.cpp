#include "platform/focus/atspi_roles.hpp"

#include <array>
#include <utility>

namespace talvo::platform::focus {
namespace {

using Row = std::pair<std::string_view, ControlType>;
constexpr std::array kRoles = {
    Row{"entry", ControlType::Edit},
    Row{"password text", ControlType::Edit},
    Row{"text", ControlType::Edit},
    Row{"document text", ControlType::Document},
    Row{"push button", ControlType::Button},
    Row{"toggle button", ControlType::Button},
    Row{"push button menu", ControlType::Button},
    Row{"check box", ControlType::CheckBox},
    Row{"link", ControlType::Hyperlink},
    Row{"menu", ControlType::Menu},
    Row{"popup menu", ControlType::Menu},
    Row{"menu bar", ControlType::MenuBar},
    Row{"menu item", ControlType::MenuItem},
    Row{"check menu item", ControlType::MenuItem},
    Row{"radio menu item", ControlType::MenuItem},
    Row{"tearoff menu item", ControlType::MenuItem},
    Row{"progress bar", ControlType::ProgressBar},
    Row{"radio button", ControlType::RadioButton},
    Row{"slider", ControlType::Slider},
    Row{"status bar", ControlType::StatusBar},
    Row{"page tab", ControlType::TabItem},
    Row{"tool bar", ControlType::ToolBar},
    Row{"tree item", ControlType::TreeItem},
    Row{"frame", ControlType::Window},
    Row{"separator", ControlType::Separator},
};

// Documents that count as text input only while the user can edit them.
constexpr std::array<std::string_view, 5> kEditableDocuments = {
    "document web", "document frame", "document email", "document presentation", "document spreadsheet"};

}  // namespace

std::optional<ControlType> control_type_for_role(std::string_view role, bool editable) {
    for (const auto& [name, type] : kRoles) {
        if (name == role) return type;
    }
    if (editable) {
        for (const auto name : kEditableDocuments) {
            if (name == role) return ControlType::Document;
        }
    }
    return std::nullopt;
}

FocusedElement element_from_atspi(const AtspiFacts& facts) {
    FocusedElement e;
    e.control_type = control_type_for_role(facts.role, facts.editable);
    e.window_class = facts.in_web_document ? std::optional<std::string>(kWebDocumentClass) : facts.window_class;
    e.text_edit_pattern = facts.editable;
    e.aria_role = facts.xml_roles;
    e.ime_context = std::nullopt;  // unknown on AT-SPI
    e.value = facts.text;
    e.top_level_window = facts.top_level_window;
    e.terminal = facts.role == kTerminalRole;
    return e;
}

}  // namespace talvo::platform::focus
