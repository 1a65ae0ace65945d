// The AT-SPI view of the focused element mapped onto the focus record.

#include <gtest/gtest.h>

#include "platform/focus/atspi_roles.hpp"

namespace talvo::platform::focus {
namespace {

struct RoleRow {
    const char* role;
    bool editable;
    std::optional<ControlType> expected;
};

TEST(AtspiRoles, RolesMapOntoTheControlTypesTheFocusChecksKnow) {
    const RoleRow rows[] = {
        // Text inputs.
        {"entry", false, ControlType::Edit},
        {"password text", false, ControlType::Edit},
        {"text", true, ControlType::Edit},
        {"document text", false, ControlType::Document},
        // Documents count only while editable.
        {"document web", true, ControlType::Document},
        {"document frame", true, ControlType::Document},
        {"document email", true, ControlType::Document},
        {"document web", false, std::nullopt},
        // Controls that take no text.
        {"push button", false, ControlType::Button},
        {"toggle button", false, ControlType::Button},
        {"check box", false, ControlType::CheckBox},
        {"link", false, ControlType::Hyperlink},
        {"menu", false, ControlType::Menu},
        {"menu bar", false, ControlType::MenuBar},
        {"menu item", false, ControlType::MenuItem},
        {"check menu item", false, ControlType::MenuItem},
        {"progress bar", false, ControlType::ProgressBar},
        {"radio button", false, ControlType::RadioButton},
        {"slider", false, ControlType::Slider},
        {"status bar", false, ControlType::StatusBar},
        {"page tab", false, ControlType::TabItem},
        {"tool bar", false, ControlType::ToolBar},
        {"tree item", false, ControlType::TreeItem},
        {"frame", false, ControlType::Window},
        {"separator", false, ControlType::Separator},
        // Left to the heuristic.
        {"combo box", false, std::nullopt},
        {"list item", false, std::nullopt},
        {"panel", true, std::nullopt},
        {"", false, std::nullopt},
        {"Entry", false, std::nullopt},  // names are exact
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.role) + (r.editable ? " editable" : ""));
        EXPECT_EQ(control_type_for_role(r.role, r.editable), r.expected);
    }
}

TEST(AtspiRoles, AnElementCarriesEditableAsThePatternXmlRolesAsAriaAndAnUnknownImeContext) {
    AtspiFacts facts;
    facts.role = "entry";
    facts.editable = true;
    facts.xml_roles = "textbox";
    facts.window_class = "gedit";
    facts.text = "a😀b";
    facts.top_level_window = 0x400001;
    const FocusedElement e = element_from_atspi(facts);
    EXPECT_EQ(e.control_type, ControlType::Edit);
    EXPECT_EQ(e.text_edit_pattern, true);
    EXPECT_EQ(e.aria_role, "textbox");
    EXPECT_EQ(e.window_class, "gedit");
    EXPECT_EQ(e.ime_context, std::nullopt);
    EXPECT_EQ(e.value, "a😀b");
    EXPECT_EQ(e.top_level_window, 0x400001u);
}

TEST(AtspiRoles, AnElementInsideAWebDocumentTakesTheBrowserContentCase) {
    AtspiFacts facts;
    facts.role = "section";
    facts.in_web_document = true;
    facts.window_class = "firefox";
    const FocusedElement e = element_from_atspi(facts);
    EXPECT_EQ(e.control_type, std::nullopt);
    ASSERT_TRUE(e.window_class);
    EXPECT_EQ(e.window_class->rfind("Chrome_", 0), 0u);
    EXPECT_EQ(e.text_edit_pattern, false);
    EXPECT_EQ(e.aria_role, std::nullopt);
}

TEST(AtspiRoles, OnlyTheRoleTerminalMarksATerminal) {
    for (const char* role : {"terminal", "text", "entry", "document text", "Terminal", ""}) {
        SCOPED_TRACE(role);
        AtspiFacts facts;
        facts.role = role;
        facts.text = "$ ";
        EXPECT_EQ(element_from_atspi(facts).terminal, std::string_view(role) == "terminal");
    }
}

TEST(FocusProbe, TheStandInAnswersAutomationUnavailable) {
    auto probe = make_unavailable_focus_probe();
    auto r = probe->focused_element();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), kAutomationUnavailable);
    EXPECT_EQ(probe->focused_window_class(), std::nullopt);
}

}  // namespace
}  // namespace talvo::platform::focus
