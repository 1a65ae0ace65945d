/*
 * Tests the logger from its pure parts up to real files. Formatting, filter and environment
 * decisions are called directly; the Logger tests build a LogEnvironment on a temporary home,
 * write through log_to and read back the log file and two files used as standard error and output.
 * Which of the three holds a line shows where the logger sent it. The last test uses the free
 * functions and a capture instead.
 */
#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace talvo::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that does not exist reads as an empty string, so an empty result alone does not prove
// that the file is there.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private folder, plus files standing in for standard error and output.
class TempHome {
public:
    TempHome() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string rather
        // than a literal.
        std::string tmpl = (fs::temp_directory_path() / "talvo-log-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        err_fd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        out_fd_ = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // A Logger declared after the TempHome is destroyed before it, so these descriptors are still
    // open for as long as that logger can write.
    ~TempHome() {
        ::close(err_fd_);
        ::close(out_fd_);
        fs::remove_all(dir_);
    }
    // With no arguments colour is on and the default filter applies. Tests that compare plain text
    // pass "1" as no_color to keep escape sequences out.
    LogEnvironment env(std::optional<std::string> no_color = std::nullopt,
                       std::optional<std::string> filter = std::nullopt) const {
        LogEnvironment e;
        e.home = dir_.string();
        e.no_color = std::move(no_color);
        e.filter = std::move(filter);
        e.stderr_fd = err_fd_;
        e.stdout_fd = out_fd_;
        return e;
    }
    const fs::path& dir() const { return dir_; }
    std::string log() const { return read_file(dir_ / "talvo.log"); }
    std::string err() const { return read_file(dir_ / "stderr"); }
    std::string out() const { return read_file(dir_ / "stdout"); }

private:
    fs::path dir_;
    int err_fd_, out_fd_;
};

// Asks the filter first, as a record refused by enabled must not reach write. The span only
// borrows the fields, which is enough because the record is used within this call.
void log_to(const Logger& lg, Level level, std::string_view target, std::string_view message, Fields fields = {}) {
    if (lg.enabled(level, target)) {
        lg.write({system_clock::now(), level, target, message, std::span<const Field>(fields.begin(), fields.size())});
    }
}

// The 42 microseconds check the zero padding: they must print as .000042, not .42.
const auto kNoon = system_clock::time_point(seconds(1714566600) + microseconds(42));  // 2024-05-01T12:30:00

TEST(LogFormat, EachLevelHasItsFiveCharacterLabel) {
    // INFO and WARN carry a leading space, which keeps the targets of all levels in one column.
    const std::pair<Level, const char*> rows[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (auto [level, text] : rows) {
        EXPECT_EQ(format_record({kNoon, level, "talvo_lib", "m", {}}, false),
                  std::string("2024-05-01T12:30:00.000042Z ") + text + " talvo_lib: m\n");
    }
}

TEST(LogFormat, FieldsFollowTheMessageAsNameValuePairs) {
    // Values are printed without quotes, so the space in the path stays bare and a reader cannot
    // split fields on spaces alone.
    Field fields[] = {{"core_count", 3}, {"extended_count", 12}, {"path", fs::path("/a b/c")}, {"ok", true}};
    EXPECT_EQ(format_record({kNoon, Level::Info, "talvo_lib::memory", "Loaded memory store", fields}, false),
              "2024-05-01T12:30:00.000042Z  INFO talvo_lib::memory: Loaded memory store core_count=3 "
              "extended_count=12 path=/a b/c ok=true\n");
}

TEST(LogFormat, ColourWrapsStampLevelTargetAndFieldNames) {
    Field fields[] = {{"error", "bad json"}};
    std::string line = format_record({kNoon, Level::Warn, "talvo_lib", "Failed", fields}, true);
    // Stamp, target with its colon, and the equals sign are dim (2), the level is yellow (33) and
    // the field name italic (3). Each piece resets itself, so the message and the value stay
    // plain.
    EXPECT_EQ(line,
              "\x1b[2m2024-05-01T12:30:00.000042Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtalvo_lib:\x1b[0m Failed "
              "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mbad json\n");
}

// Targets match by plain text prefix, so talvo covers talvo_lib without a "::" between them. The
// longest match decides, whatever the order: with "warn,talvo_lib::stt=trace", the target
// talvo_lib::stt::engine matches both directives and gets trace, while talvo_lib::audio matches
// only the bare warn and loses its INFO record.
TEST(LogFilter, DecidesByTheMostSpecificMatchingDirective) {
    struct Row {
        const char* spec;
        const char* target;
        Level level;
        bool passes;
    };
    const Row rows[] = {
        // the default: the program's own records from DEBUG up, nothing else
        {"talvo=debug", "talvo_lib", Level::Debug, true},
        {"talvo=debug", "talvo_lib::stt::engine", Level::Error, true},
        {"talvo=debug", "talvo_lib", Level::Trace, false},
        {"talvo=debug", "webkit", Level::Info, false},
        {"talvo=debug", "spdlog", Level::Error, false},
        // a bare level covers every target; a longer target prefix wins
        {"warn,talvo_lib::stt=trace", "talvo_lib::stt::engine", Level::Trace, true},
        {"warn,talvo_lib::stt=trace", "talvo_lib::audio", Level::Info, false},
        {"warn,talvo_lib::stt=trace", "glib", Level::Warn, true},
        {"talvo_lib=trace,talvo_lib::audio=off", "talvo_lib::audio", Level::Error, false},
        {"talvo_lib::audio=off,talvo_lib=trace", "talvo_lib::config", Level::Trace, true},
        // a bare target allows every level; names ignore case; digits count
        {"talvo_lib", "talvo_lib::x", Level::Trace, true},
        {"talvo=WARN", "talvo_lib", Level::Warn, true},
        {"talvo=2", "talvo_lib", Level::Info, false},
        {" talvo=info , ", "talvo_lib", Level::Info, true},  // empty directives are skipped
    };
    for (const Row& r : rows) {
        auto f = Filter::parse(r.spec);
        ASSERT_TRUE(f.has_value()) << r.spec;
        EXPECT_EQ(f->enabled(r.level, r.target), r.passes) << r.spec << " / " << r.target;
    }
}

TEST(LogFilter, OneBadDirectiveDiscardsTheWholeVariable) {
    // Bad here are an unknown level, an empty target, a space inside a target or around the equals
    // sign, and a second equals sign. Spaces around a whole directive are accepted, as the table
    // above shows.
    for (const char* bad : {"talvo=loud", "=debug", "talvo lib=info", "talvo = info", "info,talvo_lib=verbose", "a=b=c"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
        // The fallback is the default filter, not the directives that did parse. In
        // "info,talvo_lib=verbose" the valid info would let "other" through at INFO, yet it is
        // refused below.
        Filter f = filter_from(std::string(bad));
        EXPECT_TRUE(f.enabled(Level::Debug, "talvo_lib")) << bad;
        EXPECT_FALSE(f.enabled(Level::Info, "other")) << bad;
    }
    EXPECT_TRUE(filter_from(std::nullopt).enabled(Level::Debug, "talvo_lib"));
    EXPECT_TRUE(filter_from(std::string("info\xff")).enabled(Level::Debug, "talvo_lib"));  // not UTF-8
    // A valid value replaces the default instead of adding to it, so a foreign target passes even
    // at TRACE.
    EXPECT_TRUE(filter_from(std::string("trace")).enabled(Level::Trace, "other"));
}

TEST(LogEnvironment, ColourIsOnUnlessNoColorHoldsAValue) {
    EXPECT_TRUE(colour_from(std::nullopt));
    // An empty value counts as unset, and so does one that is not UTF-8.
    EXPECT_TRUE(colour_from(std::string()));
    EXPECT_TRUE(colour_from(std::string("\xc3")));  // not UTF-8
    EXPECT_FALSE(colour_from(std::string("1")));
}

TEST(LogEnvironment, TheFileLiesInHomeOrElseInTmp) {
    EXPECT_EQ(log_file_path(std::string("/home/ann")), "/home/ann/talvo.log");
    EXPECT_EQ(log_file_path(std::string("/home/ann/")), "/home/ann/talvo.log");
    EXPECT_EQ(log_file_path(std::nullopt), "/tmp/talvo.log");
    EXPECT_EQ(log_file_path(std::string("/home/\xff")), "/tmp/talvo.log");
}

TEST(Logger, FirstLineNamesTheFileAndBothOutputsGetTheSameLines) {
    TempHome home;
    auto lg = Logger::create(home.env(std::string("1")));
    ASSERT_TRUE(lg->file_path().has_value());
    log_to(*lg, Level::Debug, "talvo_lib::config", "Loaded config", {{"path", "/x/config.json"}});
    log_to(*lg, Level::Info, "webkit", "dropped");
    // Reading after the logger is gone also covers its shutdown: regex_match must span the whole
    // file, so a closing line or the webkit record would fail the test.
    lg.reset();
    std::string file = home.log();
    std::regex expected(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO talvo_lib: Logging to stderr and " +
        (home.dir() / "talvo.log").string() +
        "\n\\S+ DEBUG talvo_lib::config: Loaded config path=/x/config\\.json\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    EXPECT_EQ(home.err(), file);
    EXPECT_EQ(home.out(), "");
}

TEST(Logger, TheFileHoldsColourUnlessNoColorIsSet) {
    TempHome home;
    // The temporary logger dies at the end of this statement, before the file is read. The second
    // one empties the same file, so the search for escapes below sees its lines alone.
    log_to(*Logger::create(home.env(std::string(""))), Level::Warn, "talvo_lib", "x");
    EXPECT_NE(home.log().find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    log_to(*Logger::create(home.env(std::string("yes"))), Level::Warn, "talvo_lib", "x");
    EXPECT_EQ(home.log().find('\x1b'), std::string::npos);
}

TEST(Logger, ASecondStartEmptiesTheFile) {
    TempHome home;
    log_to(*Logger::create(home.env(std::string("1"))), Level::Info, "talvo_lib", "first run");
    log_to(*Logger::create(home.env(std::string("1"))), Level::Info, "talvo_lib", "second run");
    std::string file = home.log();
    EXPECT_EQ(file.find("first run"), std::string::npos);
    EXPECT_NE(file.find("second run"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((home.dir() / "talvo.log").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, WithoutAFileRecordsGoToStandardOutputOnly) {
    TempHome home;
    LogEnvironment env = home.env(std::string("1"));
    // The parent folder is absent, so the log file cannot be opened and the logger falls back. It
    // must not create the folder to get round this.
    env.home = (home.dir() / "missing").string();  // the folder is never created
    auto lg = Logger::create(env);
    EXPECT_FALSE(lg->file_path().has_value());
    log_to(*lg, Level::Info, "talvo_lib", "still logged");
    EXPECT_FALSE(fs::exists(home.dir() / "missing"));
    EXPECT_EQ(home.err(), "");
    EXPECT_NE(home.out().find(" INFO talvo_lib: still logged\n"), std::string::npos);
    // The opening line names the file, so without a file it is left out.
    EXPECT_EQ(home.out().find("Logging to"), std::string::npos);
}

TEST(Logger, APlantedLinkAtTheLogPathIsNotFollowed) {
    TempHome home;
    fs::path victim = home.dir() / "victim";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // logger starts. The target is writable, so following the link would really destroy it.
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, home.dir() / "talvo.log");
    auto lg = Logger::create(home.env(std::string("1")));
    EXPECT_FALSE(lg->file_path().has_value());
    log_to(*lg, Level::Info, "talvo_lib", "x");
    EXPECT_EQ(read_file(victim), "precious");
}

TEST(Logger, AFileWithASecondNameIsNeitherEmptiedNorWritten) {
    TempHome home;
    fs::path other = home.dir() / "notes.txt";
    std::ofstream(other) << "precious";
    // A hard link is an ordinary file to open, so refusing symbolic links does not catch it. The
    // refusal must also come before the file is emptied, or the text under the other name is lost.
    fs::create_hard_link(other, home.dir() / "talvo.log");
    auto lg = Logger::create(home.env(std::string("1")));
    EXPECT_FALSE(lg->file_path().has_value());
    log_to(*lg, Level::Info, "talvo_lib", "x");
    EXPECT_EQ(read_file(other), "precious");
    EXPECT_NE(home.out().find("talvo_lib: x\n"), std::string::npos);
}

TEST(Logger, AFullFileTakesOneNoticeAndThenNothingWhileStandardErrorGoesOn) {
    TempHome home;
    LogEnvironment env = home.env(std::string("1"));
    // A record line here takes 54 or 55 bytes, so 100 of them need 5490 bytes and the maximum is
    // reached before the twentieth.
    env.max_file_bytes = 1000;
    auto lg = Logger::create(env);
    for (int i = 0; i < 100; ++i) log_to(*lg, Level::Info, "talvo_lib", "record " + std::to_string(i));
    const std::string file = home.log();
    // The notice line is 131 bytes long, which fits the 200 allowed on top.
    EXPECT_LE(file.size(), 1000u + 200u);  // the notice may pass the maximum, nothing else
    EXPECT_NE(file.find("record 0\n"), std::string::npos);
    EXPECT_EQ(file.find("record 99"), std::string::npos);
    const std::string notice =
        " WARN talvo_lib: The log file holds its maximum of 1000 bytes; later records go to standard error only\n";
    ASSERT_NE(file.find(notice), std::string::npos);
    // Ending with the notice proves that no record follows it, not even a short one that might
    // still fit.
    EXPECT_TRUE(file.ends_with(notice));
    EXPECT_NE(home.err().find("record 99\n"), std::string::npos);
}

TEST(Logger, RecordsFromManyThreadsStayWholeLines) {
    TempHome home;
    auto lg = Logger::create(home.env(std::string("1")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while threads run; the logger can be taken by
        // reference since all threads are joined before it goes.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) log_to(*lg, Level::Info, "talvo_lib", std::string(100, 'a' + t));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(home.log());
    std::string line;
    int n = 0;
    // Each thread repeats its own letter, so a line mixed from two threads matches none of the
    // alternatives.
    std::regex whole("\\S+  INFO talvo_lib: (a{100}|b{100}|c{100}|d{100}|e{100}|f{100}|g{100}|h{100})");
    std::getline(lines, line);  // "Logging to ..."
    while (std::getline(lines, line)) {
        ++n;
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    // 8 threads times 200 records; a lost or split line changes the count. The lines come to
    // 233600 bytes, so the default maximum file size must stay above that.
    EXPECT_EQ(n, 1600);
}

TEST(LogApi, FormatsMessagesAndFieldsForTheCapture) {
    // The capture has to exist before the calls below, as it collects what is logged during its
    // lifetime.
    ScopedCapture cap;
    info("talvo_lib::memory", "Loaded memory store", {{"core_count", 2}, {"extended_count", 5}});
    warn("talvo_lib", "Failed to pre-register hotkeys at startup: {}", "Invalid toggle shortcut 'x'");
    auto recs = cap.records();
    // Stops the test on a wrong count, because the checks below index both records.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, Level::Info);
    EXPECT_EQ(recs[0].target, "talvo_lib::memory");
    EXPECT_EQ(recs[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"core_count", "2"}, {"extended_count", "5"}}));
    // The placeholder is already filled in when the record is captured, and field values arrive as
    // text, so 2 is compared as "2".
    EXPECT_EQ(recs[1].message, "Failed to pre-register hotkeys at startup: Invalid toggle shortcut 'x'");
}

}  // namespace
}  // namespace talvo::log
