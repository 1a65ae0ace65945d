// Shortcut texts: what parses to which shortcut, what is tolerated, what is
// refused and why, and that the name tables and the shell's to_string agree.

#include "hotkey/shortcut_text.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace talvo::hotkey {
namespace {

using platform::shell::Shortcut;
using platform::shell::to_string;

// Short names keep the tables below readable. They are constexpr because `kCtrl | kShift` is
// promoted to int, and inside braces only a constant whose value fits may go into a narrower
// field.
constexpr std::uint8_t kAlt = Shortcut::Alt;
constexpr std::uint8_t kCtrl = Shortcut::Control;
constexpr std::uint8_t kShift = Shortcut::Shift;
constexpr std::uint8_t kSuper = Shortcut::Super;

struct Parses {
    std::string text;
    Shortcut expected;
};

// Each row is compared as a whole Shortcut, so an extra modifier fails it just as a wrong key
// does. The expected side holds the code name, not the spelling typed: `K` becomes `KeyK` and `.`
// becomes `Period`. CmdOrCtrl yields Control here, while Command yields Super.
TEST(ParseShortcut, ValidAndToleratedTextsNameTheirShortcut) {
    const Parses rows[] = {
        // valid
        {"Alt+Period", {kAlt, "Period"}},
        {"F5", {0, "F5"}},
        {"CmdOrCtrl+Shift+K", {kCtrl | kShift, "KeyK"}},
        {"Alt+Numpad0", {kAlt, "Numpad0"}},
        {"Alt+Slash", {kAlt, "Slash"}},
        {"Alt+Space", {kAlt, "Space"}},
        {"Ctrl+Alt+Shift+Super+Escape", {kCtrl | kAlt | kShift | kSuper, "Escape"}},
        {"Command+\\", {kSuper, "Backslash"}},
        {"Control+Digit1", {kCtrl, "Digit1"}},
        {"Shift+1", {kShift, "Digit1"}},
        {"Alt+VolumeUp", {kAlt, "AudioVolumeUp"}},
        {"Alt+NumAdd", {kAlt, "NumpadAdd"}},
        {"Alt+Up", {kAlt, "ArrowUp"}},
        {"Ctrl+F24", {kCtrl, "F24"}},
        // the names a key capture writes for keypad and shifted punctuation keys
        {"Ctrl+Numpad1", {kCtrl, "Numpad1"}},
        {"Alt+NumpadEqual", {kAlt, "NumpadEqual"}},
        {"Ctrl+Shift+Period", {kCtrl | kShift, "Period"}},
        {"Alt+Shift+Comma", {kAlt | kShift, "Comma"}},
        // tolerated: spaces around tokens, any letter case, a repeated modifier
        {"alt + period", {kAlt, "Period"}},
        {"ALT+PERIOD", {kAlt, "Period"}},
        {"Option+.", {kAlt, "Period"}},
        {" \talt+period\n", {kAlt, "Period"}},
        {"cmdorcontrol+keyk", {kCtrl, "KeyK"}},
        {"Ctrl+Control+K", {kCtrl, "KeyK"}},
    };
    for (const auto& row : rows) {
        auto parsed = parse_shortcut(row.text);
        // The ASSERT leaves the test before the next line can dereference a failed parse. The
        // streamed text is evaluated only on failure, so error() is not called on a good result.
        ASSERT_TRUE(parsed.ok()) << "'" << row.text << "': " << parsed.error().detail();
        EXPECT_EQ(*parsed, row.expected) << "'" << row.text << "' gave " << to_string(*parsed);
    }
}

struct Refused {
    std::string text;
    std::string error;
};

// The expected texts also fix which complaint wins. `LAlt+K` is reported as the unknown key
// `LAlt`, not as `K` following a main key, and `K+Alt` names the misplaced modifier. Errors quote
// the spelling typed, so the main key appears as `K` and not as `KeyK`.
TEST(ParseShortcut, InvalidTextsAreRefusedWithWhatIsWrong) {
    const Refused rows[] = {
        {"", "empty key name"},
        {"Alt++K", "empty key name"},
        {"Alt+", "empty key name"},
        {"+K", "empty key name"},
        {"Alt+ ", "empty key name"},
        {"Alt+Shift", "no main key"},
        {"Alt", "no main key"},
        {"Alt+K+L", "`L` follows the main key `K`"},
        {"K+Alt", "`Alt` follows the main key `K`"},
        {"Alt+Foo", "unknown key `Foo`"},
        {"LCtrl", "unknown key `LCtrl`"},
        {"Meta+K", "unknown key `Meta`"},
        {"LAlt+K", "unknown key `LAlt`"},
        {"Ctrl+Alt+RShift", "unknown key `RShift`"},
        // A text without "+" is taken whole: its spaces are part of the name.
        {" F5", "unknown key ` F5`"},
        {"F25", "unknown key `F25`"},
        {"Alt+Ä", "unknown key `Ä`"},
    };
    for (const auto& row : rows) {
        auto parsed = parse_shortcut(row.text);
        ASSERT_FALSE(parsed.ok()) << "'" << row.text << "' parsed as " << to_string(*parsed);
        EXPECT_EQ(parsed.error().kind(), AppError::Kind::Hotkey);
        EXPECT_EQ(parsed.error().detail(), row.error) << "'" << row.text << "'";
    }
}

// Changes ASCII letters only and ignores the locale. Any other byte passes through, so names
// holding digits or punctuation can be compared with their own upper-case form.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Names are matched against their upper-case form, and one name must mean
// one thing.
TEST(ShortcutNames, AreUpperCaseAndEachNamesOneThing) {
    // One set serves both loops, so a main key that repeats a modifier's name is caught as well as
    // a repeat within one table: insert then returns false in `second`.
    std::set<std::string> seen;
    for (const auto& m : modifier_names()) {
        EXPECT_EQ(m.name, upper(m.name));
        EXPECT_TRUE(seen.insert(std::string(m.name)).second) << m.name;
    }
    for (const auto& k : main_key_names()) {
        EXPECT_EQ(k.name, upper(k.name));
        EXPECT_TRUE(seen.insert(std::string(k.name)).second) << k.name;
    }
}

TEST(ShortcutNames, EveryMainKeyNameParsesInAnyCaseAndRoundTripsThroughToString) {
    // Several names may share a code, as `Up` and `ArrowUp` do, so the codes are gathered in a set
    // that keeps one of each.
    std::set<std::string> codes;
    for (const auto& k : main_key_names()) {
        codes.insert(std::string(k.code));
        for (const std::string& text : {std::string(k.name), lower(k.name)}) {
            auto alone = parse_shortcut(text);
            ASSERT_TRUE(alone.ok()) << text << ": " << alone.error().detail();
            EXPECT_EQ(*alone, (Shortcut{0, std::string(k.code)})) << text;
        }
        // Using all four modifiers makes to_string write every one of them beside the key, and the
        // second parse must read that whole text back to an equal value.
        auto with_all = parse_shortcut("Ctrl+Alt+Shift+Super+" + std::string(k.name));
        ASSERT_TRUE(with_all.ok()) << k.name << ": " << with_all.error().detail();
        auto again = parse_shortcut(to_string(*with_all));
        ASSERT_TRUE(again.ok()) << to_string(*with_all) << ": " << again.error().detail();
        EXPECT_EQ(*again, *with_all) << k.name;
    }
    // Every code is itself a name, so a stored code name parses back.
    for (const auto& code : codes) {
        auto parsed = parse_shortcut(code);
        ASSERT_TRUE(parsed.ok()) << code;
        EXPECT_EQ(parsed->code, code);
    }
    // The terms add up to 115 distinct codes. A further name for an existing code leaves the total
    // alone, but adding or removing a code means changing this sum.
    EXPECT_EQ(codes.size(), 26u + 10u + 24u + 11u + 11u + 4u + 5u + 17u + 7u);
}

TEST(ShortcutNames, EveryModifierNameGivesItsModifierAndRoundTripsThroughToString) {
    for (const auto& m : modifier_names()) {
        for (const std::string& name : {std::string(m.name), lower(m.name)}) {
            // A modifier alone is refused for having no main key, so K is added to complete the
            // shortcut.
            auto parsed = parse_shortcut(name + "+K");
            ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().detail();
            EXPECT_EQ(*parsed, (Shortcut{static_cast<std::uint8_t>(m.modifier), "KeyK"})) << name;
            auto again = parse_shortcut(to_string(*parsed));
            ASSERT_TRUE(again.ok()) << to_string(*parsed);
            EXPECT_EQ(*again, *parsed);
        }
    }
}

// A key taken from every application stops working there: alone (or with
// Shift, which still types) only keys that type nothing may be taken.
TEST(TypingKeyRefusal, AKeyThatTypesOrEditsNeedsControlAltOrSuper) {
    // All of these are valid shortcuts that parse. The refusal is a separate check made on the
    // parsed value, which is why each text must pass parse_shortcut first.
    const std::string refused[] = {"K",     "1",        "Period", "Delete",      "Left",      "Space",  "Tab",
                                   "Enter", "Backspace", "Escape", "Shift+K",    "Shift+Enter", "Numpad0",
                                   "CapsLock", "Home",   "Insert", "PrintScreen", "Shift+Up"};
    // Space and Delete are refused alone but allowed here with Alt. Function, lock and media keys
    // need no modifier, and Shift does not spoil F5.
    const std::string taken[] = {"F1",         "F24",         "Shift+F5",        "Pause",        "ScrollLock",
                                 "VolumeUp",   "MediaPlayPause", "MediaTrackNext", "Alt+K",        "Ctrl+Period",
                                 "Super+Left", "Ctrl+Shift+K", "Alt+Space",       "Alt+Delete"};
    for (const auto& text : refused) {
        auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed.ok()) << text;
        const auto why = typing_key_refusal(*parsed);
        ASSERT_TRUE(why.has_value()) << text;
        // The message names the code rather than the text typed: `K` and `Shift+K` are both
        // reported as `KeyK`.
        EXPECT_EQ(*why, "`" + parsed->code + "` is needed for typing; hold Control, Alt or Super with it");
    }
    for (const auto& text : taken) {
        auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(typing_key_refusal(*parsed), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace talvo::hotkey
