// The focus checks as pure functions over the focus record: the control-type
// table, the browser heuristic, doubt as a text input, lengths in scalars,
// terminals and the paste chord of the focused window.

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

    // A terminal's screen is no field, whatever else the element says.
    FocusedElement screen = of(ControlType::Document);
    screen.terminal = true;
    screen.value = "$ ls\nREADME.md\n$ ";
    EXPECT_EQ(focused_text_length(screen), std::nullopt);
    EXPECT_EQ(focused_text(screen), std::nullopt);
}

FocusedElement terminal_screen() {
    FocusedElement e;
    e.terminal = true;
    return e;
}

TEST(IsTextInput, ATerminalIsATextInputWhateverTheHeuristicsSay) {
    auto in_browser = chrome("log");  // the browser heuristic alone says no
    in_browser.terminal = true;
    auto as_pane = of(ControlType::Pane);
    as_pane.terminal = true;
    for (const auto& e : {terminal_screen(), in_browser, as_pane}) EXPECT_TRUE(is_text_input(e));
}

using platform::focus::WindowClass;

TEST(TerminalTable, KnownTerminalsByInstanceOrClassNameInAnyCase) {
    struct Row {
        WindowClass window;
        std::optional<PasteChord> expected;
    };
    const Row rows[] = {
        // Control+Shift+V
        {{"xfce4-terminal", "Xfce4-terminal"}, PasteChord::ControlShiftV},
        {{"gnome-terminal-server", "Gnome-terminal"}, PasteChord::ControlShiftV},
        {{"lxterminal", "Lxterminal"}, PasteChord::ControlShiftV},
        {{"tilix", "Tilix"}, PasteChord::ControlShiftV},
        {{"terminator", "Terminator"}, PasteChord::ControlShiftV},
        {{"konsole", "konsole"}, PasteChord::ControlShiftV},
        {{"kitty", "kitty"}, PasteChord::ControlShiftV},
        {{"Alacritty", "Alacritty"}, PasteChord::ControlShiftV},
        {{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, PasteChord::ControlShiftV},
        {{"foot", "foot"}, PasteChord::ControlShiftV},
        // Shift+Insert with PRIMARY
        {{"xterm", "XTerm"}, PasteChord::ShiftInsert},
        {{"a-named-xterm", "XTerm"}, PasteChord::ShiftInsert},  // xterm -name
        {{"uxterm", "UXTerm"}, PasteChord::ShiftInsert},
        {{"urxvt", "URxvt"}, PasteChord::ShiftInsert},
        {{"st-256color", "St"}, PasteChord::ShiftInsert},
        // Not terminals
        {{"talvo_test_gtk_app", "Talvo_test_gtk_app"}, std::nullopt},
        {{"Navigator", "firefox"}, std::nullopt},
        {{"", ""}, std::nullopt},
        {{"xterm-like", "XTermish"}, std::nullopt},  // names are whole
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.window.instance + "/" + r.window.name);
        EXPECT_EQ(terminal_paste_chord(r.window), r.expected);
    }
}

FocusedElement entry_holding(std::string text) {
    FocusedElement e = of(ControlType::Edit);
    e.value = std::move(text);
    return e;
}

TEST(FocusTarget, WhatTheAccessibilityLayerNamesThenTheWindowsClassChooseTheChordAndATerminalTakesText) {
    struct Row {
        const char* name;
        Result<FocusedElement> probed;
        std::optional<WindowClass> window;
        bool text_input;
        PasteChord chord;
        std::optional<std::size_t> text_len = std::nullopt;
    };
    const Row rows[] = {
        {"an entry in an application", of(ControlType::Edit), WindowClass{"gedit", "Gedit"}, true,
         PasteChord::ControlV},
        {"a button in an application", of(ControlType::Button), std::nullopt, false, PasteChord::ControlV},
        {"a terminal the accessibility layer names", terminal_screen(), std::nullopt, true,
         PasteChord::ControlShiftV},
        {"a VTE terminal by both", terminal_screen(), WindowClass{"xfce4-terminal", "Xfce4-terminal"}, true,
         PasteChord::ControlShiftV},
        {"xterm, unknown to the accessibility layer", AppError::injection("no focused element: no active window"),
         WindowClass{"xterm", "XTerm"}, true, PasteChord::ShiftInsert},
        {"kitty, unknown to the accessibility layer", AppError::injection("no focused element: no active window"),
         WindowClass{"kitty", "kitty"}, true, PasteChord::ControlShiftV},
        {"a terminal named by its role pastes on its class's chord", terminal_screen(),
         WindowClass{"urxvt", "URxvt"}, true, PasteChord::ShiftInsert},
        // A terminal's own dialogs share its class.
        {"the entry of a VTE terminal's title dialog", entry_holding("talvo"),
         WindowClass{"xfce4-terminal", "Xfce4-terminal"}, true, PasteChord::ControlV, 5u},
        {"a button of a terminal's dialog", of(ControlType::Button), WindowClass{"xfce4-terminal", "Xfce4-terminal"},
         false, PasteChord::ControlV},
        {"the entry of xterm's own dialog", entry_holding(""), WindowClass{"xterm", "XTerm"}, true,
         PasteChord::ControlV, 0u},
        // A role the control types leave out names nothing.
        {"an unknown role in a terminal's window", FocusedElement{}, WindowClass{"kitty", "kitty"}, true,
         PasteChord::ControlShiftV},
        {"nothing known", AppError::injection("automation unavailable"), std::nullopt, true, PasteChord::ControlV},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const FocusTarget t = focus_target(r.probed, r.window);
        EXPECT_EQ(t.text_input, r.text_input);
        EXPECT_EQ(t.chord, r.chord) << chord_name(t.chord);
        EXPECT_EQ(t.text_len, r.text_len);
    }
}

TEST(PasteChord, EachChordsKeysAndWhatItPastes) {
    using platform::input::Key;
    struct Row {
        PasteChord chord;
        std::vector<Key> held;
        Key key;
        bool terminal, primary;
    };
    const Row rows[] = {
        {PasteChord::ControlV, {Key::Control}, Key::V, false, false},
        {PasteChord::ControlShiftV, {Key::Control, Key::Shift}, Key::V, true, false},
        {PasteChord::ShiftInsert, {Key::Shift}, Key::Insert, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(chord_name(r.chord));
        const ChordKeys keys = chord_keys(r.chord);
        EXPECT_EQ(keys.held, r.held);
        EXPECT_EQ(keys.key, r.key);
        EXPECT_EQ(into_terminal(r.chord), r.terminal);
        EXPECT_EQ(pastes_primary(r.chord), r.primary);
    }
}

}  // namespace
}  // namespace talvo::injection
