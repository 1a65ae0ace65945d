// The focus checks as pure functions over the focus record: the control-type
// table, the browser heuristic, doubt as a text input, lengths in scalars.

#include <gtest/gtest.h>

#include "injection/focus_checks.hpp"

namespace talvo::injection {
namespace {

FocusedElement of(std::optional<ControlType> type) {
    FocusedElement e;
    e.control_type = type;
    return e;
}

// A focused element in a browser's content window.
FocusedElement chrome(std::optional<std::string> role, bool pattern = false, std::optional<bool> ime = false) {
    FocusedElement e;
    e.control_type = ControlType::Group;
    e.window_class = "Chrome_RenderWidgetHostHWND";
    e.text_edit_pattern = pattern;
    e.aria_role = std::move(role);
    e.ime_context = ime;
    return e;
}

TEST(ControlTypeTable, ListsTextInputsNonInputsAndLeavesTheRestToTheHeuristic) {
    for (auto t : {ControlType::Edit, ControlType::Document}) EXPECT_EQ(control_type_answer(t), true);
    for (auto t : {ControlType::Button, ControlType::CheckBox, ControlType::Hyperlink, ControlType::Menu,
                   ControlType::MenuBar, ControlType::MenuItem, ControlType::ProgressBar, ControlType::RadioButton,
                   ControlType::Slider, ControlType::StatusBar, ControlType::TabItem, ControlType::ToolBar,
                   ControlType::TreeItem, ControlType::Window, ControlType::TitleBar, ControlType::Separator}) {
        EXPECT_EQ(control_type_answer(t), false) << static_cast<int>(t);
    }
    for (auto t : {ControlType::Calendar, ControlType::ComboBox, ControlType::Image, ControlType::ListItem,
                   ControlType::List, ControlType::ScrollBar, ControlType::Spinner, ControlType::Tab,
                   ControlType::Text, ControlType::ToolTip, ControlType::Tree, ControlType::Custom,
                   ControlType::Group, ControlType::Thumb, ControlType::DataGrid, ControlType::DataItem,
                   ControlType::SplitButton, ControlType::Pane, ControlType::Header, ControlType::HeaderItem,
                   ControlType::Table, ControlType::SemanticZoom, ControlType::AppBar, static_cast<ControlType>(49999),
                   static_cast<ControlType>(50041), static_cast<ControlType>(0)}) {
        EXPECT_EQ(control_type_answer(t), std::nullopt) << static_cast<int>(t);
    }
}

struct FocusRow {
    const char* name;
    Result<FocusedElement> probed;
    bool expected;
};

TEST(IsTextInput, TheFocusEdgeCases) {
    FocusedElement combo_in_ordinary_window = of(ControlType::ComboBox);
    combo_in_ordinary_window.window_class = "Notepad";
    FocusedElement no_window = of(ControlType::Pane);
    FocusedElement empty_class = of(ControlType::Pane);
    empty_class.window_class = "";
    const FocusRow rows[] = {
        {"an edit control", of(ControlType::Edit), true},
        {"a document", of(ControlType::Document), true},
        {"a button", of(ControlType::Button), false},
        {"a combo box outside a browser: inconclusive", combo_in_ordinary_window, true},
        {"no native window: inconclusive", no_window, true},
        {"an empty class name: inconclusive", empty_class, true},
        {"no control type", of(std::nullopt), true},
        {"automation unavailable", AppError::injection("automation unavailable"), true},
        {"browser: TextEdit pattern", chrome(std::nullopt, true), true},
        {"browser: role TextBox, lower-cased", chrome("TextBox"), true},
        {"browser: role searchbox", chrome("searchbox"), true},
        {"browser: role combobox", chrome("combobox"), true},
        {"browser: role navigation", chrome("navigation"), false},
        {"browser: role PRESENTATION", chrome("PRESENTATION"), false},
        {"browser: pattern wins over a non-text role", chrome("navigation", true), true},
        {"browser: unlisted role, no input-method context", chrome("button"), false},
        {"browser: unlisted role, input-method context", chrome("button", false, true), true},
        {"browser: unlisted role, context unknown", chrome("button", false, std::nullopt), true},
        {"browser: empty role, no context", chrome(""), false},
        {"browser: no role, no context", chrome(std::nullopt), false},
        {"browser: a listed non-input type wins", [] {
             auto e = chrome("textbox", true);
             e.control_type = ControlType::Button;
             return e;
         }(), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(is_text_input(r.probed), r.expected);
    }
}

TEST(FocusedText, OnlyAnEditOrDocumentWithAValueHasALengthCountedInScalars) {
    FocusedElement edit = of(ControlType::Edit);
    edit.value = "a😀b";
    EXPECT_EQ(focused_text_length(edit), 3u);
    EXPECT_EQ(focused_text(edit), "a😀b");

    FocusedElement empty = of(ControlType::Document);
    empty.value = "";
    EXPECT_EQ(focused_text_length(empty), 0u);

    FocusedElement document_without_value = of(ControlType::Document);
    EXPECT_EQ(focused_text_length(document_without_value), std::nullopt);
    EXPECT_EQ(focused_text(document_without_value), std::nullopt);

    FocusedElement button = of(ControlType::Button);
    button.value = "OK";
    EXPECT_EQ(focused_text_length(button), std::nullopt);

    EXPECT_EQ(focused_text_length(AppError::injection("automation unavailable")), std::nullopt);
    EXPECT_EQ(focused_text(AppError::injection("automation unavailable")), std::nullopt);
}

}  // namespace
}  // namespace talvo::injection
