// Start at login as an XDG autostart desktop file, and the headless shell
// that hands its start-at-login calls to it.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/autostart/autostart.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::autostart {
namespace {

namespace fs = std::filesystem;

// Binary mode hands the bytes back untranslated, so comparisons are exact. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private XDG_CONFIG_HOME for each test, restored afterwards.
class AutostartTest : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests within one program apart. A folder left by an earlier run with the same id is
    // removed first, since several tests rely on starting without an autostart folder.
    void SetUp() override {
        config_ = fs::temp_directory_path() /
                  ("talvo-autostart-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(config_);
        fs::create_directories(config_);
        // Copied into a string before `setenv`, which may invalidate the pointer from `getenv`.
        // `old_` stays empty when the variable was unset, which lets `TearDown` tell that from a
        // variable set to an empty value.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    void TearDown() override {
        if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(config_);
    }
    // The file name is the identifier that the tests pass to `XdgAutostart` plus `.desktop`, so a
    // test using another identifier would look in the wrong place.
    fs::path entry() const { return config_ / "autostart" / "com.talvo.app.desktop"; }

    fs::path config_;
    std::optional<std::string> old_;
};

// Two layers of escaping meet here. Quoting puts a backslash before `"`, `$`, a backtick and a
// backslash, then the string-value layer doubles each backslash: `$HOME` becomes `\$HOME`, then
// `\\$HOME`, and a single backslash in a path ends up as four. A real newline becomes the two
// characters `\n`, and `%` is doubled because a single one starts a field code. Spaces, `;`, `&`
// and `|` need nothing beyond the quotes.
TEST(AutostartExec, QuotesThePathSoItNamesTheSameFile) {
    struct Row {
        const char* path;
        const char* exec;
    };
    // Expected values written out by hand from the desktop-entry rules: the
    // quoting escapes first, then the string-value escapes on top.
    const Row rows[] = {
        {"/usr/bin/talvo", R"("/usr/bin/talvo")"},
        {"/opt/My Apps/talvo", R"("/opt/My Apps/talvo")"},
        {"/opt/a\"b/talvo", R"("/opt/a\\"b/talvo")"},
        {"/opt/$HOME/talvo", R"("/opt/\\$HOME/talvo")"},
        {"/opt/`id`/talvo", R"("/opt/\\`id\\`/talvo")"},
        {"/opt/a\\b/talvo", R"("/opt/a\\\\b/talvo")"},
        {"/opt/100%u/talvo", R"("/opt/100%%u/talvo")"},
        {"/opt/a;b&c|d/talvo", R"("/opt/a;b&c|d/talvo")"},
        {"/opt/line\nbreak/talvo", R"("/opt/line\nbreak/talvo")"},
    };
    for (const auto& r : rows) EXPECT_EQ(exec_value(r.path), r.exec) << r.path;
}

// Both variables are passed in as optionals, so the cases need no change to the process
// environment.
TEST(AutostartDir, FollowsXdgConfigHomeElseHome) {
    using O = std::optional<std::string>;
    EXPECT_EQ(*autostart_dir(O("/x/config"), O("/home/u")), fs::path("/x/config/autostart"));
    // A relative XDG_CONFIG_HOME is invalid and so ignored, as is an empty one.
    EXPECT_EQ(*autostart_dir(O("config"), O("/home/u")), fs::path("/home/u/.config/autostart"));
    EXPECT_EQ(*autostart_dir(O(""), O("/home/u")), fs::path("/home/u/.config/autostart"));
    EXPECT_EQ(*autostart_dir(std::nullopt, O("/home/u")), fs::path("/home/u/.config/autostart"));
    EXPECT_FALSE(autostart_dir(std::nullopt, std::nullopt).ok());
    // Neither value is usable: the first is relative and an empty home counts as a missing one, so
    // the answer is an error and not a path relative to the working folder.
    EXPECT_FALSE(autostart_dir(O("rel"), O("")).ok());
}

// The expected file name is that of the test program itself, so renaming that build target means
// changing it here too.
TEST(AutostartExec, CurrentExecutableIsThisProgramsAbsolutePath) {
    auto exe = current_executable();
    ASSERT_TRUE(exe.ok()) << exe.error().display();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "platform_autostart_tests");
    EXPECT_TRUE(fs::is_regular_file(*exe));
}

// An executable file at `path`, as a program stands there.
void place_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    // A newly created file has no execute bit; this adds it for the owner.
    fs::permissions(path, fs::perms::owner_all);
}

// After a rebuild while talvo runs, /proc/self/exe reads "… (deleted)":
// the entry names the program now at that path, or nothing is written.
TEST_F(AutostartTest, AProgramReplacedOrRemovedWhileRunningIsNamedByItsPathOrRefused) {
    const fs::path program = config_ / "My Apps" / "talvo";
    // No file exists at this path yet, so a link without the suffix is returned as it stands, with
    // no check that the program is there.
    EXPECT_EQ(program_from_link(program).value(), program);  // as the kernel gives it
    place_program(program);
    // The suffix is dropped because a program now stands at the path that remains.
    auto rebuilt = program_from_link(program.string() + " (deleted)");
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
    EXPECT_EQ(*rebuilt, program);

    fs::remove(program);
    // The same link text as before now fails; the one difference is that the file is gone.
    auto removed = program_from_link(program.string() + " (deleted)");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().detail(),
              "the running program " + program.string() + " was removed; start at login has no program to start");
    // Construction accepts a path with nothing behind it. The check comes with
    // `set_autostart(true)`, before an entry is written.
    XdgAutostart a("com.talvo.app", "talvo", program);
    auto refused = a.set_autostart(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().detail(),
              "the program " + program.string() + " is no longer there; start at login has no program to start");
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartTest, SetTrueWritesAnEntryThatStartsTheProgramWithoutArguments) {
    const fs::path program = config_ / "My Apps" / "talvo";
    place_program(program);
    XdgAutostart a("com.talvo.app", "talvo", program);
    ASSERT_EQ(*a.get_autostart(), false);  // no autostart folder yet

    ASSERT_TRUE(a.set_autostart(true).ok());
    // The whole file is compared, so key order and the final newline count too. The space in `My
    // Apps` needs the quotes but no escape inside them.
    EXPECT_EQ(read_file(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=talvo\n"
              "Exec=\"" + program.string() + "\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(*a.get_autostart(), true);

    // Enabling twice keeps one entry and no leftovers.
    ASSERT_TRUE(a.set_autostart(true).ok());
    // Counts what lies in the folder: a temporary file left beside the entry would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(a.set_autostart(false).ok());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(*a.get_autostart(), false);
    EXPECT_TRUE(a.set_autostart(false).ok());  // already off
}

// The entry names a program that exists, so `Hidden` alone decides the answer. The spaces around
// its `=` must not keep the key from being recognised.
TEST_F(AutostartTest, AnEntryMarkedHiddenCountsAsOffUntilEnabledAgain) {
    fs::create_directories(entry().parent_path());
    const fs::path program = config_ / "bin" / "talvo";
    place_program(program);
    const std::string exec = "Exec=" + exec_value(program) + "\n";
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\n" + exec + "Hidden = true\n";
    XdgAutostart a("com.talvo.app", "talvo", program);
    EXPECT_EQ(*a.get_autostart(), false);

    // Hidden in another group says nothing about this entry.
    std::ofstream(entry()) << "[Desktop Entry]\n" + exec + "[Desktop Action x]\nHidden=true\n";
    EXPECT_EQ(*a.get_autostart(), true);

    // This entry has no `Exec` line, so enabling must supply one as well as lift `Hidden`.
    std::ofstream(entry()) << "[Desktop Entry]\nHidden=true\n";
    ASSERT_TRUE(a.set_autostart(true).ok());
    EXPECT_EQ(*a.get_autostart(), true);
    EXPECT_NE(read_file(entry()).find("Exec=\"" + program.string() + "\"\n"), std::string::npos);
}

// The switch says what happens at login: an entry the session would not
// start talvo from reads off.
TEST_F(AutostartTest, AnEntryThatStartsNothingAtLoginReadsOff) {
    // The space and the `$` make the reader undo both escape layers before it can find the file:
    // `$1` stands in the entry as `\\$1`.
    const fs::path program = config_ / "My Apps" / "talvo $1";
    place_program(program);
    place_program(config_ / "path" / "talvo-on-path");
    // Never created, so an entry naming it points at nothing.
    const fs::path gone = config_ / "Old Place" / "talvo";
    const std::string exec = "Exec=" + exec_value(program) + "\n";
    struct Case {
        const char* name;
        std::string entry;
        bool on;
    };
    const Case cases[] = {
        {"the program it names", "[Desktop Entry]\n" + exec, true},
        {"a program moved or removed since", "[Desktop Entry]\nExec=" + exec_value(gone) + "\n", false},
        {"a bare name of no program on PATH", "[Desktop Entry]\nExec=no-such-talvo --hidden\n", false},
        {"a bare name on PATH", "[Desktop Entry]\nExec=talvo-on-path %U\n", true},
        {"no Exec at all", "[Desktop Entry]\nType=Application\n", false},
        {"switched off by GNOME", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
        {"switched on by GNOME", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\n", true},
    };
    // `PATH` is narrowed to one folder holding just `talvo-on-path`, so the bare-name cases do not
    // depend on what the machine has installed.
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", (config_ / "path").c_str(), 1);
    fs::create_directories(entry().parent_path());
    XdgAutostart a("com.talvo.app", "talvo", program);
    // One `XdgAutostart` serves all the cases while the file changes beneath it, so each
    // `get_autostart` has to read the entry afresh. Opening the stream truncates the previous
    // case's text.
    for (const auto& c : cases) {
        std::ofstream(entry()) << c.entry;
        auto on = a.get_autostart();
        ASSERT_TRUE(on.ok()) << c.name;
        EXPECT_EQ(*on, c.on) << c.name;
    }
    ::setenv("PATH", saved_path.c_str(), 1);

    // Switched on again, the entry starts this program and says so in
    // GNOME's key too.
    std::ofstream(entry()) << "[Desktop Entry]\nExec=" + exec_value(gone) + "\nX-GNOME-Autostart-enabled=false\n";
    ASSERT_TRUE(a.set_autostart(true).ok());
    EXPECT_EQ(*a.get_autostart(), true);
    const std::string written = read_file(entry());
    EXPECT_NE(written.find(exec), std::string::npos) << written;
    EXPECT_NE(written.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos) << written;
    // The old value must be replaced; a second key added beside it would leave the entry
    // contradicting itself.
    EXPECT_EQ(written.find("X-GNOME-Autostart-enabled=false"), std::string::npos) << written;
}

TEST_F(AutostartTest, AFailureToWriteIsAnErrorNotSilence) {
    // A file where the autostart folder should be.
    std::ofstream(config_ / "autostart") << "x";
    const fs::path program = config_ / "bin" / "talvo";
    // With the program in place, a missing program cannot be the cause of the error, which leaves
    // the blocked folder.
    place_program(program);
    XdgAutostart a("com.talvo.app", "talvo", program);
    EXPECT_FALSE(a.set_autostart(true).ok());
}

// Follows the setting from the shell down to the file. The identifier in the context decides the
// entry's name, and the program is the running test executable. The calls work on a built
// application without `run`.
TEST_F(AutostartTest, TheHeadlessShellStartsThisExecutableAtLogin) {
    auto builder = shell::make_builder();
    shell::Context ctx;
    ctx.identifier = "com.talvo.app";
    ctx.product_name = "talvo";
    auto app = builder->build(ctx);
    ASSERT_TRUE(app.ok());
    shell::Shell& sh = (*app)->shell();

    ASSERT_EQ(*sh.autostart_enabled(), false);
    ASSERT_TRUE(sh.set_autostart(true).ok());
    EXPECT_EQ(*sh.autostart_enabled(), true);
    EXPECT_NE(read_file(entry()).find("Exec=" + exec_value(*current_executable()) + "\n"), std::string::npos);
    ASSERT_TRUE(sh.set_autostart(false).ok());
    EXPECT_EQ(*sh.autostart_enabled(), false);
}

}  // namespace
}  // namespace talvo::platform::autostart
