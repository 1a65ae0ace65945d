// The five file tools over a temporary folder holding links (to a file, a
// folder, nothing), a FIFO and files at the read limit: each table row is
// (arguments → exact text) on a fresh copy of the folder.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_box.hpp"
#include "runtime/runtime.hpp"
#include "support/process_group.hpp"
#include "tools/builtin/file_ops.hpp"
#include "tools/builtin/private_places.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Creates the file or empties an existing one, then writes the bytes as given. The temporary
// stream closes at the end of the statement, so a tool that runs next sees the whole content. A
// failed open is not reported here, so callers create the parent folder first.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// GoogleTest builds a new fixture for each test, so no test sees another's folders or tool box. A
// test usually calls fresh(), feeds its rows to run() and compares whole outcomes. Tests that need
// particular private places build a box of their own instead of using box_.
class FileToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Under a folder of this run's own: several checkouts may run these tests at once.
        std::string tmpl = (fs::path(::testing::TempDir()) / "file_tools_XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, which is why it gets the
        // writable data() and why tmpl holds the real path afterwards. If it fails, the fatal
        // assertion in SetUp keeps the test body from running.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        // Only the path is set here; the folder appears when fresh() or a test creates something
        // below it. Keeping it one level under base_ leaves room beside it for other folders, such
        // as a home folder, that TearDown removes too.
        root_ = base_ / "t";
    }
    // remove_all deletes links without following them. It needs to open every folder below base_,
    // so a test that takes permissions away has to give them back before it ends.
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_;

    // A fresh folder T:
    //   a.txt "alpha", b.txt, notes.txt, notes/, Docs/inner.txt, empty/,
    //   link-file → a.txt, link-dir → Docs, link-none → nothing, fifo,
    //   exact (102,400 bytes), over (102,401 bytes), utf16 (with its mark).
    fs::path fresh(const std::string& name) {
        // The name must be new within a test: create_symlink throws and mkfifo fails when the
        // entry is already there.
        const fs::path t = root_ / name;
        fs::create_directories(t / "Docs");
        fs::create_directories(t / "notes");
        fs::create_directories(t / "empty");
        write(t / "a.txt", "alpha");
        write(t / "b.txt", "beta");
        write(t / "notes.txt", "n");
        write(t / "Docs" / "inner.txt", "inner");
        // The link targets are absolute paths, so a link still leads to the same place after it is
        // moved into another folder.
        fs::create_symlink(t / "a.txt", t / "link-file");
        fs::create_symlink(t / "Docs", t / "link-dir");
        // Nothing creates the target, so this link dangles: following it finds nothing, while the
        // link itself is an entry that can be listed.
        fs::create_symlink(t / "nothing", t / "link-none");
        EXPECT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
        // These two files sit on either side of the limit: the first must be read whole, the
        // second refused for a single byte.
        write(t / "exact", std::string(kReadFileMaxBytes, 'x'));
        write(t / "over", std::string(kReadFileMaxBytes + 1, 'x'));
        // The length is given because the text holds a NUL; without it the string would stop after
        // three bytes. The literal is in two pieces because "A" is a hex digit and would otherwise
        // be read as part of the \xFE escape.
        write(t / "utf16", std::string("\xFF\xFE" "A\0", 4));
        return t;
    }

    // Goes through the tool box by name, as a caller of the tools would, so a row covers the
    // reading of arguments as well as the file work. The arguments are taken by value, so a table
    // row can be passed without being changed.
    ToolOutcome run(std::string_view name, json::Value args) { return box_.run(name, std::move(args)); }

    static json::Value path_arg(const fs::path& p) { return json::Value{{"path", p.string()}}; }

    fs::path root_;
    ToolBox box_{make_file_tools(PrivatePlaces())};
};

// The expected value is a whole outcome, so a row checks both whether the call succeeded and its
// exact text.
struct Row {
    const char* name;
    json::Value args;
    ToolOutcome expected;
};

// None of these calls changes the folder, so the rows don't depend on their order. The broken link
// answers as a missing path when it is listed itself, yet appears as an ordinary entry when its
// parent is listed.
TEST_F(FileToolsTest, ListDirectoryAnswersEachCaseWithItsText) {
    const fs::path t = fresh("list");
    const std::string T = t.string();
    const Row rows[] = {
        {"arguments not an object", json::Value("x"), ToolOutcome::failure("missing 'path' parameter")},
        {"path a number", json::Value{{"path", 5}}, ToolOutcome::failure("missing 'path' parameter")},
        {"missing", path_arg(t / "missing"), ToolOutcome::failure("path does not exist: " + T + "/missing")},
        {"broken link", path_arg(t / "link-none"), ToolOutcome::failure("path does not exist: " + T + "/link-none")},
        {"a file", path_arg(t / "a.txt"), ToolOutcome::failure("path is not a directory: " + T + "/a.txt")},
        {"a FIFO", path_arg(t / "fifo"), ToolOutcome::failure("path is not a directory: " + T + "/fifo")},
        {"empty", path_arg(t / "empty"), ToolOutcome::success("(empty directory)")},
        {"through a link", path_arg(t / "link-dir"), ToolOutcome::success("inner.txt")},
        // Byte order: upper case first, "." before "/", links without "/".
        {"the folder", path_arg(t),
         ToolOutcome::success("Docs/\na.txt\nb.txt\nempty/\nexact\nfifo\nlink-dir\nlink-file\nlink-none\nnotes.txt\n"
                              "notes/\nover\nutf16")},
    };
    for (const Row& row : rows) {
        // Adds the row's name to any failure inside this scope; without it, every row would fail
        // at the same place with nothing to tell them apart.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run("list_directory", row.args), row.expected);
    }
}

// A listing longer than an answer may be keeps its first entries whole and
// says how many there are.
TEST_F(FileToolsTest, ListDirectoryCutsALongListingAtAWholeEntryAndSaysSo) {
    const fs::path t = root_ / "many";
    fs::create_directories(t);
    std::vector<std::string> names;
    // Four digits, a hyphen and 95 letters make 100 bytes. The zero padding makes byte order the
    // same as number order, so the names can serve as the expected listing in the order they were
    // made.
    for (int i = 0; i < 2000; ++i) names.push_back(fmt::format("{:04}-{}", i, std::string(95, 'n')));
    for (const auto& n : names) write(t / n, "");
    const ToolOutcome listed = run("list_directory", path_arg(t));
    // A cut listing still counts as a success. The assertion is fatal because the text compared
    // below only makes sense for a success.
    ASSERT_TRUE(listed.ok());
    std::string expected;
    // 100 bytes a name and a line break between: 1013 fit in 100 KiB.
    for (int i = 0; i < 1013; ++i) expected += (i ? "\n" : "") + names[i];
    // The 1013 names and 1012 line breaks come to 102,312 bytes. One more name with its break
    // would need 101 bytes and reach 102,413, over the 102,400 of 100 KiB. The total in the notice
    // is the full 2000, so entries past the cut are counted too.
    expected += "\n\n[cut: the first 1013 of 2000 entries are shown]";
    EXPECT_EQ(listed.text(), expected);
}

// The byte E9 opens a three-byte UTF-8 sequence that never continues, so it is no character by
// itself. The answer must carry U+FFFD, the bytes EF BF BD, in its place and keep the readable
// part of the name.
TEST_F(FileToolsTest, ListDirectoryShowsNamesThatAreNotUtf8WithReplacements) {
    const fs::path t = root_ / "names";
    fs::create_directories(t);
    write(t / std::string("caf\xE9"), "");
    EXPECT_EQ(run("list_directory", path_arg(t)), ToolOutcome::success("caf\xEF\xBF\xBD"));
}

TEST_F(FileToolsTest, ListDirectoryReportsAFolderItMayNotRead) {
    // Root passes over permission bits, so for root the folder below would list without an error.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    const fs::path t = root_ / "closed";
    fs::create_directories(t);
    // The folder exists and can still be looked up through its parent, so the failure has to come
    // from opening it and not from the check for a missing path.
    fs::permissions(t, fs::perms::none);
    EXPECT_EQ(run("list_directory", path_arg(t)),
              ToolOutcome::failure("cannot read directory: Permission denied (os error 13)"));
    // Given back so that TearDown can open and remove the folder. The check above is a non-fatal
    // EXPECT, so this line is reached even when it fails.
    fs::permissions(t, fs::perms::owner_all);
}

// A link is judged by what it leads to: the one to a file is read, the one to a folder is refused
// as a folder. The error text shows the path as it was given, not the link's target.
TEST_F(FileToolsTest, ReadFileAnswersEachCaseWithItsText) {
    const fs::path t = fresh("read");
    const std::string T = t.string();
    // A listening socket is a file system entry too.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the structure ends the copied path with a NUL, because the copy below brings only
    // the characters of the path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (t / "sock").string();
    // The comparison is strict to leave one byte for that NUL. A temporary folder with a very long
    // path stops the test here, before the copy could run past the array.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // Binding is what creates the socket entry in the folder; no listen call is needed for the
    // entry to be there.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The FIFO has no writer, so a plain blocking open for reading would hang this test, and
    // /dev/zero would never reach an end. Both rows therefore need the kind of file to be settled
    // before any content is read.
    const Row rows[] = {
        {"arguments not an object", json::Value::array(), ToolOutcome::failure("missing 'path' parameter")},
        {"missing", path_arg(t / "missing"),
         ToolOutcome::failure("cannot access file: No such file or directory (os error 2)")},
        {"broken link", path_arg(t / "link-none"),
         ToolOutcome::failure("cannot access file: No such file or directory (os error 2)")},
        {"a folder", path_arg(t / "Docs"), ToolOutcome::failure("path is not a file: " + T + "/Docs")},
        {"a link to a folder", path_arg(t / "link-dir"), ToolOutcome::failure("path is not a file: " + T + "/link-dir")},
        {"a FIFO", path_arg(t / "fifo"), ToolOutcome::failure("path is not a file: " + T + "/fifo")},
        {"a socket", path_arg(t / "sock"), ToolOutcome::failure("path is not a file: " + T + "/sock")},
        {"a device without end", path_arg("/dev/zero"), ToolOutcome::failure("path is not a file: /dev/zero")},
        {"at the limit", path_arg(t / "exact"), ToolOutcome::success(std::string(kReadFileMaxBytes, 'x'))},
        {"one byte over", path_arg(t / "over"), ToolOutcome::failure("file too large (102401 bytes, max 102400 bytes)")},
        {"through a link", path_arg(t / "link-file"), ToolOutcome::success("alpha")},
        {"UTF-16", path_arg(t / "utf16"), ToolOutcome::failure("cannot read file: stream did not contain valid UTF-8")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run("read_file", row.args), row.expected);
    }
    ::close(sock);
}

TEST_F(FileToolsTest, ReadFileStopsAFileThatHoldsMoreThanItsSizePromised) {
    // The kernel's symbol table gives its size as 0 and then megabytes.
    struct stat st {};
    // The test needs a file whose stated size passes the limit check while its content does not.
    // Where the table is absent or states a real size, it would prove nothing, so it is skipped.
    if (::stat("/proc/kallsyms", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc/kallsyms of size 0 here";
    std::ifstream in("/proc/kallsyms");
    // One byte more than the limit is enough to learn whether the file is too large, without
    // reading all of it.
    std::string head(kReadFileMaxBytes + 1, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A table of 102,400 bytes or fewer would fit in an answer, so the refusal expected below
    // would be wrong for it.
    if (static_cast<std::size_t>(in.gcount()) <= kReadFileMaxBytes) GTEST_SKIP() << "/proc/kallsyms is small here";
    // The number in the text is the limit plus one, not the table's full length: it tells how far
    // reading went before it was given up.
    EXPECT_EQ(run("read_file", path_arg("/proc/kallsyms")),
              ToolOutcome::failure("file too large (102401 bytes, max 102400 bytes)"));
}

// The rows share one folder and build on each other. "a.txt" is first emptied by its own name and
// later filled through "link-file", so changing their order changes the content checked at the
// end.
TEST_F(FileToolsTest, WriteFileAnswersEachCaseWithItsText) {
    const fs::path t = fresh("write");
    const std::string T = t.string();
    // The doubled backslashes are C++ escapes; the name itself holds two single ones.
    const std::string backslashed = "back\\slash\\name.txt";
    // The path is looked for before the content, so with both missing the answer names the path.
    // The count in the answer is of bytes, not characters: the two Chinese characters are three
    // bytes each in UTF-8, hence 6.
    const Row rows[] = {
        {"both missing", json::Value::object(), ToolOutcome::failure("missing 'path' parameter")},
        {"path missing", json::Value{{"content", "x"}}, ToolOutcome::failure("missing 'path' parameter")},
        {"content a number", json::Value{{"path", T + "/c"}, {"content", 1}},
         ToolOutcome::failure("missing 'content' parameter")},
        {"new folders", json::Value{{"path", T + "/new/deep/zh.txt"}, {"content", "你好"}},
         ToolOutcome::success("Written 6 bytes to " + T + "/new/deep/zh.txt")},
        {"empty content", json::Value{{"path", T + "/a.txt"}, {"content", ""}},
         ToolOutcome::success("Written 0 bytes to " + T + "/a.txt")},
        {"a backslash is part of the name", json::Value{{"path", T + "/" + backslashed}, {"content", "b"}},
         ToolOutcome::success("Written 1 bytes to " + T + "/" + backslashed)},
        {"through a link", json::Value{{"path", T + "/link-file"}, {"content", "via"}},
         ToolOutcome::success("Written 3 bytes to " + T + "/link-file")},
        {"parent is a file", json::Value{{"path", T + "/b.txt/x"}, {"content", "x"}},
         ToolOutcome::failure("cannot create parent directory: Not a directory (os error 20)")},
        {"onto a folder", json::Value{{"path", T + "/Docs"}, {"content", "x"}},
         ToolOutcome::failure("cannot write file: Is a directory (os error 21)")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run("write_file", row.args), row.expected);
    }
    EXPECT_EQ(test::read_file(t / "new" / "deep" / "zh.txt"), "你好");
    EXPECT_EQ(test::read_file(t / "a.txt"), "via");  // emptied, then written through the link
    // The whole text after the last slash is one file name, so the file lies directly in the test
    // folder. Had a backslash separated folders, "back" would exist as a folder, which the next
    // line rules out.
    EXPECT_TRUE(fs::is_regular_file(t / backslashed));
    EXPECT_FALSE(fs::exists(t / "back"));
}

// Models write "~/Desktop/a.txt" meaning the home folder: every file tool
// takes it so (a private place under it stays private), the answer names
// the absolute path, and no folder named "~" appears where talvo runs.
TEST_F(FileToolsTest, ALeadingTildeIsTheHomeFolderForEveryFileTool) {
    const fs::path home = base_ / "home";
    fs::create_directories(home / ".ssh");
    write(home / ".ssh" / "id_rsa", "secret");
    const char* old_home = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer getenv returned. From then on
    // old_home only tells whether the variable was set at all.
    const std::string kept = old_home ? old_home : "";
    ::setenv("HOME", (home.string() + "/").c_str(), 1);
    const fs::path cwd = fs::current_path();
    // With base_ as the working folder, a "~" taken literally would create a folder there, where
    // the check after the loop looks for it.
    fs::current_path(base_);
    // HOME was set above with a slash at its end, while this environment names the folder without
    // one. The expected answers hold a single slash after the home folder, so the extra slash must
    // not show in them.
    ToolBox box(make_file_tools(PrivatePlaces(platform::process::Environment({"HOME=" + home.string()}), base_ / "d")));
    const std::string H = home.string();
    // The first five rows are one story and need this order: the file is written, read, listed,
    // moved to the home folder and deleted there. Each finds what the one before it left.
    const struct {
        const char* tool;
        json::Value args;
        ToolOutcome expected;
    } rows[] = {
        {"write_file", json::Value{{"path", "~/Desktop/a.txt"}, {"content", "hi"}},
         ToolOutcome::success("Written 2 bytes to " + H + "/Desktop/a.txt")},
        {"read_file", json::Value{{"path", "~/Desktop/a.txt"}}, ToolOutcome::success("hi")},
        {"list_directory", json::Value{{"path", "~/Desktop"}}, ToolOutcome::success("a.txt")},
        {"move_path", json::Value{{"source", "~/Desktop/a.txt"}, {"destination", "~/b.txt"}},
         ToolOutcome::success("Moved " + H + "/Desktop/a.txt → " + H + "/b.txt")},
        {"delete_path", json::Value{{"path", "~/b.txt"}}, ToolOutcome::success("Deleted " + H + "/b.txt")},
        {"read_file", json::Value{{"path", "~/.ssh/id_rsa"}},
         ToolOutcome::failure("cannot access file: Permission denied (os error 13)")},
        // Only "~" alone or "~/": another name and a relative path are taken
        // from the working folder, as written, and answered absolute.
        {"write_file", json::Value{{"path", "~user/c.txt"}, {"content", "c"}},
         ToolOutcome::success("Written 1 bytes to " + base_.string() + "/~user/c.txt")},
        {"write_file", json::Value{{"path", "rel/d.txt"}, {"content", "d"}},
         ToolOutcome::success("Written 1 bytes to " + base_.string() + "/rel/d.txt")},
    };
    for (const auto& row : rows) {
        // The inner parentheses make a std::string first; two C strings cannot be joined with a
        // plus sign.
        SCOPED_TRACE(row.tool + (" " + row.args.dump()));
        EXPECT_EQ(box.run(row.tool, row.args), row.expected);
    }
    // The row with "~user" does leave a folder of that name in base_, so this check is for the
    // exact name "~" only.
    EXPECT_FALSE(fs::exists(base_ / "~"));
    EXPECT_FALSE(fs::exists(home / "b.txt"));
    // The working folder and HOME belong to the whole process, so later tests would inherit them.
    // Leaving base_ also has to come before TearDown removes it.
    fs::current_path(cwd);
    // A HOME that was unset is removed again and not set to an empty text, since programs can tell
    // the two apart.
    if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
}

// The function works on text alone, so this test needs no fixture and none of the paths have to
// exist.
TEST(WriteFileParent, ComponentsAreSplitOnSlashOnly) {
    // An empty optional means that the path names no parent folder: "b.txt" has no slash and "/"
    // has nothing above it. A slash at the end and doubled slashes don't count as components, so
    // "a/b/" and "a//b" both give "a". The tilde stays as written.
    struct R {
        const char* path;
        std::optional<std::string> parent;
    } rows[] = {
        {"/tmp/a/b.txt", "/tmp/a"}, {"/b.txt", "/"},       {"b.txt", std::nullopt}, {"", std::nullopt},
        {"/", std::nullopt},        {"a/b/", "a"},         {"a//b", "a"},           {"a\\b\\c.txt", std::nullopt},
        {"~/x", "~"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(write_file_parent(row.path), row.parent);
    }
}

// The rows depend on their order: "a.txt" becomes "moved.txt", which then replaces "b.txt". Unlike
// write_file, this tool does not create a missing destination folder; it fails as it does for a
// missing source.
TEST_F(FileToolsTest, MovePathAnswersEachCaseWithItsText) {
    const fs::path t = fresh("move");
    const std::string T = t.string();
    const Row rows[] = {
        {"both missing", json::Value(3), ToolOutcome::failure("missing 'source' parameter")},
        {"destination missing", json::Value{{"source", T + "/a.txt"}},
         ToolOutcome::failure("missing 'destination' parameter")},
        {"a rename", json::Value{{"source", T + "/a.txt"}, {"destination", T + "/moved.txt"}},
         ToolOutcome::success("Moved " + T + "/a.txt → " + T + "/moved.txt")},
        {"onto an existing file", json::Value{{"source", T + "/moved.txt"}, {"destination", T + "/b.txt"}},
         ToolOutcome::success("Moved " + T + "/moved.txt → " + T + "/b.txt")},
        {"a link moves itself", json::Value{{"source", T + "/link-dir"}, {"destination", T + "/empty/l"}},
         ToolOutcome::success("Moved " + T + "/link-dir → " + T + "/empty/l")},
        {"no source", json::Value{{"source", T + "/gone"}, {"destination", T + "/x"}},
         ToolOutcome::failure("cannot move: No such file or directory (os error 2)")},
        {"no destination folder", json::Value{{"source", T + "/notes.txt"}, {"destination", T + "/no/x"}},
         ToolOutcome::failure("cannot move: No such file or directory (os error 2)")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run("move_path", row.args), row.expected);
    }
    // The content travelled through two moves and replaced the old "beta".
    EXPECT_EQ(test::read_file(t / "b.txt"), "alpha");
    // What arrived is the link itself and not a copy of the folder it leads to.
    EXPECT_TRUE(fs::is_symlink(t / "empty" / "l"));
    // A failed move must leave its source where it was.
    EXPECT_TRUE(fs::exists(t / "notes.txt"));
}

TEST_F(FileToolsTest, DeletePathRemovesWhatItNamesAndNoLinkTarget) {
    struct Case {
        const char* name;
        std::string relative;  // "" for a missing argument
        // The text depends on a folder that is made only inside the loop, so a row holds a
        // function of the path and not a finished outcome. Only lambdas without captures convert
        // to this pointer type.
        ToolOutcome (*expected)(const std::string& path);
        // What must stand afterwards in that copy of the folder.
        std::vector<std::string> kept;
        // Paths relative to that copy, checked without following links, as for the kept ones.
        std::vector<std::string> gone;
    };
    // Captures nothing, so it converts to the function pointer that a row holds.
    auto deleted = [](const std::string& p) { return ToolOutcome::success("Deleted " + p); };
    // The row with "link-dir/" matters because the slash makes the system follow the link to the
    // folder; the tool must still remove just the link. A broken link is answered as missing and
    // stays in place.
    const Case cases[] = {
        {"missing argument", "", [](const std::string&) { return ToolOutcome::failure("missing 'path' parameter"); },
         {"a.txt"}, {}},
        {"missing", "missing",
         [](const std::string&) {
             return ToolOutcome::failure("cannot access path: No such file or directory (os error 2)");
         },
         {}, {}},
        {"broken link", "link-none",
         [](const std::string&) {
             return ToolOutcome::failure("cannot access path: No such file or directory (os error 2)");
         },
         {"link-none"}, {}},
        {"a file", "a.txt", deleted, {"link-file", "b.txt"}, {"a.txt"}},
        {"a link to a file", "link-file", deleted, {"a.txt"}, {"link-file"}},
        {"a link to a folder", "link-dir", deleted, {"Docs/inner.txt"}, {"link-dir"}},
        {"a link to a folder written with a slash", "link-dir/", deleted, {"Docs/inner.txt"}, {"link-dir"}},
        {"a FIFO", "fifo", deleted, {}, {"fifo"}},
        {"a folder tree", "Docs", deleted, {"link-dir"}, {"Docs"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a full copy, so its kept and gone lists don't depend on the cases
        // before it. The counter gives "delete0", "delete1" and so on, names that are new each
        // time as fresh() requires.
        const fs::path t = fresh("delete" + std::to_string(n++));
        const std::string path = (t / c.relative).string();
        // Joining an empty relative path would give the test folder itself, and the tool would be
        // asked to delete all of it. An object without "path" is passed instead, which is the case
        // the row is about.
        json::Value args = c.relative.empty() ? json::Value::object() : path_arg(t / c.relative);
        EXPECT_EQ(run("delete_path", std::move(args)), c.expected(path));
        // symlink_status looks at the entry itself. After "a.txt" is deleted, "link-file" dangles,
        // and a check that follows links would report it as gone although it is still there.
        for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(t / k))) << k;
        // The same check in reverse: a link that was left behind but no longer leads anywhere
        // would wrongly pass as removed if it were followed.
        for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(t / g))) << g;
    }
}

// The working folder and the home folder stay, by whatever name they are
// given, and so does every folder that holds one; a folder inside them and
// a link to one go. A relative path is answered from the working folder,
// absolute.
TEST_F(FileToolsTest, DeletePathRefusesTheWorkingAndHomeFoldersAndWhatHoldsThem) {
    const fs::path home = base_ / "home";
    // The working folder lies inside the home folder, which lies inside base_. So the home folder
    // also holds the working folder, and base_ holds both, which lets the rows show which reason
    // is given when several apply.
    const fs::path work = home / "work";
    fs::create_directories(work / "sub");
    fs::create_directories(base_ / "other");
    fs::create_symlink(home, base_ / "other/home-link");
    const char* old_home = std::getenv("HOME");
    const std::string kept = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path cwd = fs::current_path();
    fs::current_path(work);
    const std::string W = work.string(), H = home.string(), B = base_.string();
    // Being one of the two folders is reported before holding one: ".." is the home folder and
    // also holds the working folder, and the answer gives the first reason. For base_ the answer
    // names the working folder. The bare link to the home folder can go, but with "/." after it
    // the path means the folder itself. The link's removal must stay after the row that goes
    // through it.
    const struct {
        std::string path;
        ToolOutcome expected;
    } rows[] = {
        {".", ToolOutcome::failure("cannot delete directory: " + W + " is the working folder")},
        {"./", ToolOutcome::failure("cannot delete directory: " + W + " is the working folder")},
        {W + "/.", ToolOutcome::failure("cannot delete directory: " + W + "/. is the working folder")},
        {"..", ToolOutcome::failure("cannot delete directory: " + W + "/.. is the home folder")},
        {"~", ToolOutcome::failure("cannot delete directory: " + H + " is the home folder")},
        {"~/", ToolOutcome::failure("cannot delete directory: " + H + "/ is the home folder")},
        {B + "/other/home-link/.", ToolOutcome::failure("cannot delete directory: " + B + "/other/home-link/. is the home folder")},
        {B, ToolOutcome::failure("cannot delete directory: " + B + " holds the working folder")},
        {"sub", ToolOutcome::success("Deleted " + W + "/sub")},
        {B + "/other/home-link", ToolOutcome::success("Deleted " + B + "/other/home-link")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(run("delete_path", json::Value{{"path", row.path}}), row.expected);
    }
    // This also shows that deleting the link to the home folder did not reach through it, since
    // the working folder lies inside that home.
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_FALSE(fs::exists(work / "sub"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "other/home-link")));
    // Undone before TearDown, which removes the folder the process is standing in.
    fs::current_path(cwd);
    if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
}

// A NUL ends the text the system reads: "/home/u\0/tmp/old-cache" would
// name /home/u. Every path argument holding one is refused before any call,
// and what the cut text names stays as it was.
TEST_F(FileToolsTest, APathHoldingANulNeverReachesTheSystem) {
    const fs::path t = fresh("nul");
    const std::string T = t.string();
    // Built by count, because the literal "\0" converted to a string would be empty and the rows
    // would hold ordinary paths.
    const std::string nul(1, '\0');
    const std::string refused = "nul byte found in provided data";
    // Each path is chosen so that the part before the NUL names something real or something that
    // could be created; a tool that passed it on would visibly act on that. In the third row the
    // NUL sits in the parent folder, yet the text is about writing the file, so the refusal comes
    // before parent folders are made. For move_path either of the two paths is enough.
    const struct {
        const char* tool;
        json::Value args;
        ToolOutcome expected;
    } rows[] = {
        {"delete_path", path_arg(T + "/Docs" + nul + "/tmp/old-cache"),
         ToolOutcome::failure("cannot access path: " + refused)},
        {"write_file", json::Value{{"path", T + "/a.txt" + nul + ".txt"}, {"content", "overwritten"}},
         ToolOutcome::failure("cannot write file: " + refused)},
        {"write_file", json::Value{{"path", T + "/new" + nul + "/x.txt"}, {"content", "x"}},
         ToolOutcome::failure("cannot write file: " + refused)},
        {"move_path", json::Value{{"source", T + "/b.txt" + nul + ".bak"}, {"destination", T + "/moved.txt"}},
         ToolOutcome::failure("cannot move: " + refused)},
        {"move_path", json::Value{{"source", T + "/notes.txt"}, {"destination", T + "/a.txt" + nul + ".old"}},
         ToolOutcome::failure("cannot move: " + refused)},
        {"read_file", path_arg(T + "/a.txt" + nul + ".txt"), ToolOutcome::failure("cannot access file: " + refused)},
        {"list_directory", path_arg(T + "/Docs" + nul + "/x"),
         ToolOutcome::failure("cannot read directory: " + refused)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool + (" " + json::to_compact(row.args)));
        EXPECT_EQ(run(row.tool, row.args), row.expected);
    }
    // Had the path been cut at the NUL, the first row would have deleted this folder with the file
    // in it.
    EXPECT_EQ(test::read_file(t / "Docs" / "inner.txt"), "inner");
    EXPECT_EQ(test::read_file(t / "a.txt"), "alpha");
    EXPECT_EQ(test::read_file(t / "b.txt"), "beta");
    EXPECT_EQ(test::read_file(t / "notes.txt"), "n");
    // The cut path of the third row would have created this entry.
    EXPECT_FALSE(fs::exists(t / "new"));
    EXPECT_FALSE(fs::exists(t / "moved.txt"));
}

// The private places of a user whose home folder is reached through a link
// (HOME names the link): read_file and list_directory answer as for a file
// the system keeps from us, however the path reaches the place; what only
// looks alike is read.
TEST_F(FileToolsTest, PrivatePlacesAreRefusedWhereverThePathComesFrom) {
    const fs::path home = base_ / "home";
    const fs::path app = home / ".local/share/com.talvo.app";
    // The folder ".sshkeys-notes" begins with the same letters as ".ssh" but is not private, so a
    // comparison by leading text instead of whole path components would fail its row.
    for (const fs::path& d : {home / ".ssh", home / ".sshkeys-notes", home / ".config/gh", app,
                              home / ".local/share/keyrings", home / ".lark-cli", home / "work"}) {
        fs::create_directories(d);
    }
    write(home / ".ssh/id_rsa", "-----BEGIN KEY-----");
    write(home / ".sshkeys-notes/todo.txt", "todo");
    write(home / "talvo.log", "log");
    write(app / "config.json", "{}");
    write(home / ".config/gh/hosts.yml", "token");
    write(home / ".local/share/keyrings/login.keyring", "k");
    write(home / ".lark-cli/config.json", "{}");
    write(home / "work/notes.txt", "notes");
    fs::create_symlink(home, base_ / "home-link");
    // These two links lie in an ordinary folder and lead into a private one, so the path as
    // written gives no hint of where it ends.
    fs::create_symlink(home / ".ssh/id_rsa", home / "work/innocent.txt");
    fs::create_symlink(home / ".ssh", home / "work/keys");

    const fs::path linked = base_ / "home-link";
    // The box knows the home folder only by its link, while many rows use the real path. Both
    // spellings must therefore come down to the same place before they are compared.
    ToolBox box(make_file_tools(PrivatePlaces(platform::process::Environment({"HOME=" + linked.string()}),
                                              linked / ".local/share/com.talvo.app")));
    const ToolOutcome no_file = ToolOutcome::failure("cannot access file: Permission denied (os error 13)");
    const ToolOutcome no_folder = ToolOutcome::failure("cannot read directory: Permission denied (os error 13)");
    // The thread's own number is needed for the path under "task", a further way to the process's
    // command line besides "self" and "thread-self".
    const long tid = ::syscall(SYS_gettid);
    // Listing "work" succeeds and shows the names of both links, although reading through either
    // is refused: a name in an ordinary folder is not private because of where it leads.
    const struct {
        const char* tool;
        fs::path path;
        ToolOutcome expected;
    } rows[] = {
        {"read_file", home / ".ssh/id_rsa", no_file},
        {"read_file", linked / ".ssh/id_rsa", no_file},
        {"read_file", home / "work/innocent.txt", no_file},
        {"read_file", home / "work/keys/id_rsa", no_file},
        {"read_file", home / "work/../.ssh/./id_rsa", no_file},
        {"read_file", home / "talvo.log", no_file},
        {"read_file", app / "config.json", no_file},
        {"read_file", home / ".config/gh/hosts.yml", no_file},
        {"read_file", home / ".local/share/keyrings/login.keyring", no_file},
        {"read_file", home / ".lark-cli/config.json", no_file},
        {"read_file", "/proc/self/environ", no_file},
        {"read_file", "/proc/self/cmdline", no_file},
        {"read_file", "/proc/thread-self/environ", no_file},
        {"read_file", "/proc/self/task/" + std::to_string(tid) + "/cmdline", no_file},
        {"list_directory", home / ".ssh", no_folder},
        {"list_directory", home / "work/keys", no_folder},
        {"list_directory", app, no_folder},
        // Not private.
        {"read_file", home / ".sshkeys-notes/todo.txt", ToolOutcome::success("todo")},
        {"read_file", linked / "work/notes.txt", ToolOutcome::success("notes")},
        {"list_directory", home / "work", ToolOutcome::success("innocent.txt\nkeys\nnotes.txt")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool + (" " + row.path.string()));
        EXPECT_EQ(box.run(row.tool, path_arg(row.path)), row.expected);
    }
}

// The usual credential files, histories and profiles of a home whose
// XDG folders are elsewhere: refused, and alike whether they are there or
// not, so that the answer tells nothing of what a place holds. A private
// name that is a link (a dotfiles manager's, a kubeconfig linked in) is
// refused as well as where a private link leads, and a path that climbs
// back out of a place with ".." answers as the place does.
TEST_F(FileToolsTest, TheUsualCredentialStoresAndHistoriesAreRefusedWhetherOrNotTheyExist) {
    // Neither XDG folder is inside the home folder. The stores are refused at the places these
    // variables give and also at the usual ones under the home folder, so setting a variable does
    // not open the usual place.
    const fs::path home = base_ / "home", config = base_ / "config", data = base_ / "data";
    const char* files[] = {
        ".docker/config.json",        ".npmrc",
        ".pypirc",                    ".pgpass",
        ".vault-token",               ".cargo/credentials.toml",
        ".config/gcloud/credentials.db", ".azure/msal_token_cache.json",
        ".config/rclone/rclone.conf", ".config/filezilla/sitemanager.xml",
        ".bash_history",              ".zsh_history",
        ".local/share/fish/fish_history", ".python_history",
        ".psql_history",              ".mysql_history",
        ".node_repl_history",         ".thunderbird/abc.default/logins.json",
        ".xsession-errors",           ".local/share/lark-cli/token.json",
        ".ssh/id_rsa",
    };
    for (const char* f : files) {
        fs::create_directories((home / f).parent_path());
        write(home / f, "secret");
    }
    fs::create_directories(config / "gcloud");
    write(config / "gcloud/access_tokens.db", "secret");
    fs::create_directories(data / "lark-cli");
    write(data / "lark-cli/token.json", "secret");
    fs::create_directories(home / ".docker");
    // A neighbour of a private file: ".docker" itself is not private, only the "config.json" in
    // it, so this one must stay readable.
    write(home / ".docker/daemon.json", "{}");
    fs::create_directories(home / "work");
    fs::create_symlink(home / ".ssh", home / "work/keys");
    write(home / "work/notes.txt", "notes");
    // Linked in as a dotfiles manager links them, and a kubeconfig by hand.
    for (const char* f : {"dotfiles/aws/credentials", "dotfiles/pass/mail.gpg", "work/cluster/kubeconfig"}) {
        fs::create_directories((home / f).parent_path());
        write(home / f, "secret");
    }
    for (const char* d : {".aws", ".kube"}) fs::create_directories(home / d);
    // A relative target is resolved from the folder holding the link, so this leads from ".aws" up
    // to the home folder and down into "dotfiles". The three links cover a relative target, an
    // absolute one and a link that stands for a whole folder.
    fs::create_symlink("../dotfiles/aws/credentials", home / ".aws/credentials");
    fs::create_symlink(home / "work/cluster/kubeconfig", home / ".kube/config");
    fs::create_symlink("dotfiles/pass", home / ".password-store");

    ToolBox box(make_file_tools(PrivatePlaces(
        platform::process::Environment({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(),
                                        "XDG_DATA_HOME=" + data.string()}),
        data / "com.talvo.app")));
    const ToolOutcome no_file = ToolOutcome::failure("cannot access file: Permission denied (os error 13)");
    const ToolOutcome no_folder = ToolOutcome::failure("cannot read directory: Permission denied (os error 13)");
    for (const char* f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(box.run("read_file", path_arg(home / f)), no_file);
    }
    // Inside a private place, the answer depends on the tool and not on what is there. Listing the
    // file "id_rsa" is not told that it is no folder, and a missing key is not told that it is
    // missing, since either would reveal the content. Outside, the ordinary answers return:
    // ".npmrc-notes" is simply not found, and ".docker/../work" may be climbed through because
    // ".docker" is not private.
    const struct {
        const char* tool;
        fs::path path;
        ToolOutcome expected;
    } rows[] = {
        {"read_file", config / "gcloud/access_tokens.db", no_file},
        {"read_file", data / "lark-cli/token.json", no_file},
        {"list_directory", home / ".config/gcloud", no_folder},
        {"list_directory", home / ".thunderbird", no_folder},
        {"list_directory", home / ".local/share/lark-cli", no_folder},
        // What is not there answers as what is.
        {"read_file", home / ".ssh/id_ed25519", no_file},
        {"read_file", home / "work/keys/id_ed25519", no_file},
        {"read_file", home / ".aws/credentials", no_file},
        {"read_file", home / ".netrc", no_file},
        {"list_directory", home / ".gnupg", no_folder},
        {"list_directory", home / ".ssh/nothing", no_folder},
        {"list_directory", home / ".ssh/id_rsa", no_folder},
        {"read_file", home / ".ssh", no_file},
        // A private name that is a link, and where a private link leads.
        {"read_file", home / ".aws/credentials", no_file},
        {"read_file", home / ".kube/config", no_file},
        {"read_file", home / "work/../.kube/./config", no_file},
        {"read_file", home / ".password-store/mail.gpg", no_file},
        {"read_file", home / "dotfiles/pass/mail.gpg", no_file},
        {"list_directory", home / "dotfiles/pass", no_folder},
        // Climbing out of a place answers as the place, whether or not the
        // names on the way are there.
        {"read_file", home / ".ssh/id_rsa/../../work/notes.txt", no_file},
        {"read_file", home / ".ssh/id_ed25519/../../work/notes.txt", no_file},
        {"read_file", home / ".ssh/../work/notes.txt", no_file},
        {"read_file", home / "work/keys/id_ed25519/../../notes.txt", no_file},
        {"read_file", home / ".docker/config.json/../daemon.json", no_file},
        {"list_directory", home / ".ssh/id_rsa/../..", no_folder},
        {"list_directory", home / ".ssh/id_ed25519/../..", no_folder},
        {"list_directory", home / ".thunderbird/abc.default/../../work", no_folder},
        {"list_directory", home / ".thunderbird/none/../../work", no_folder},
        // Beside them, not private.
        {"read_file", home / "work/notes.txt", ToolOutcome::success("notes")},
        {"read_file", home / ".docker/../work/./notes.txt", ToolOutcome::success("notes")},
        {"read_file", home / ".docker/daemon.json", ToolOutcome::success("{}")},
        {"read_file", home / ".npmrc-notes", ToolOutcome::failure("cannot access file: No such file or directory (os error 2)")},
        {"list_directory", home / ".docker", ToolOutcome::success("config.json\ndaemon.json")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool + (" " + row.path.string()));
        EXPECT_EQ(box.run(row.tool, path_arg(row.path)), row.expected);
    }
}

// A place is known by its identity too: another name of a private file (a
// hard link, in a folder or under a name of its own) or another way to a
// private folder is refused; a file with two names outside the places is
// read.
TEST_F(FileToolsTest, AnotherNameOrPathOfAPrivatePlaceIsRefused) {
    const fs::path home = base_ / "home";
    fs::create_directories(home / ".ssh/keys");
    fs::create_directories(home / "work");
    write(home / ".ssh/keys/id_rsa", "-----BEGIN KEY-----");
    write(home / ".netrc", "machine x password y");
    write(home / "work/a.txt", "shared");
    // A hard link is a full second name of the same file, with no link to resolve, so the path
    // alone cannot show that it is private. Only comparing the file's identity, its device and
    // inode, can.
    fs::create_hard_link(home / ".ssh/keys/id_rsa", home / "work/copy.txt");
    fs::create_hard_link(home / ".netrc", home / "work/netrc.txt");
    // The counterpart outside the places: having more than one name is no reason to refuse a file
    // by itself.
    fs::create_hard_link(home / "work/a.txt", home / "work/b.txt");
    fs::create_symlink(home / ".ssh/keys", home / "work/link");

    ToolBox box(make_file_tools(
        PrivatePlaces(platform::process::Environment({"HOME=" + home.string()}), base_ / "data/com.talvo.app")));
    const ToolOutcome no_file = ToolOutcome::failure("cannot access file: Permission denied (os error 13)");
    const ToolOutcome no_folder = ToolOutcome::failure("cannot read directory: Permission denied (os error 13)");
    // /proc/self/root leads to the root folder of this process, so the path names the same home
    // folder under an unfamiliar beginning.
    const std::string self_root = "/proc/self/root" + home.string();
    // In "work/link/.." the system follows the link first and arrives at ".ssh", whereas striking
    // out the last two names as text would give "work". The refusal shows that the path is judged
    // by where the system would end up.
    const struct {
        const char* tool;
        std::string path;
        ToolOutcome expected;
    } rows[] = {
        {"read_file", (home / "work/copy.txt").string(), no_file},
        {"read_file", (home / "work/netrc.txt").string(), no_file},
        {"read_file", (home / "work/link/id_rsa").string(), no_file},
        {"read_file", self_root + "/.ssh/keys/id_rsa", no_file},
        {"read_file", "/" + home.string() + "//.ssh/./keys/../keys/id_rsa", no_file},
        {"list_directory", self_root + "/.ssh", no_folder},
        {"list_directory", (home / "work/link").string(), no_folder},
        {"list_directory", (home / "work/link/..").string(), no_folder},
        {"read_file", (home / "work/b.txt").string(), ToolOutcome::success("shared")},
        {"list_directory", (home / "work").string(), ToolOutcome::success("a.txt\nb.txt\ncopy.txt\nlink\nnetrc.txt")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool + (" " + row.path));
        EXPECT_EQ(box.run(row.tool, json::Value{{"path", row.path}}), row.expected);
    }
}

// A bind mount of the home folder (and of ~/.ssh alone) elsewhere leads to
// the same private places under other paths. Mounted in a mount namespace
// of a child of this program, so nothing outlives the case.
constexpr const char* kBindCase = "TALVO_BIND_MOUNT_CASE";

// The body runs twice. The outer run builds the folders, forks, mounts in the child and starts
// this program again with the variable set; the inner run finds the variable and makes the checks
// inside the new mounts.
TEST_F(FileToolsTest, ABindMountOfTheHomeLeadsToTheSamePrivatePlaces) {
    if (const char* dir = std::getenv(kBindCase)) {
        // The folder comes from the outer run. The inner run has a base_ of its own from SetUp,
        // and its TearDown removes only that one.
        const fs::path b = dir;
        ToolBox box(make_file_tools(
            PrivatePlaces(platform::process::Environment({"HOME=" + (b / "home").string()}), b / "data/com.talvo.app")));
        EXPECT_EQ(box.run("read_file", path_arg(b / "mnt/.ssh/id_rsa")),
                  ToolOutcome::failure("cannot access file: Permission denied (os error 13)"));
        // Below "keys" the path has no ".ssh" in it and no link to resolve, so the file has to be
        // recognised by what it is.
        EXPECT_EQ(box.run("read_file", path_arg(b / "keys/id_rsa")),
                  ToolOutcome::failure("cannot access file: Permission denied (os error 13)"));
        EXPECT_EQ(box.run("list_directory", path_arg(b / "keys")),
                  ToolOutcome::failure("cannot read directory: Permission denied (os error 13)"));
        // Climbing out of the other way in answers as the place itself.
        EXPECT_EQ(box.run("read_file", path_arg(b / "keys/id_rsa/../../mnt/notes.txt")),
                  ToolOutcome::failure("cannot access file: Permission denied (os error 13)"));
        EXPECT_EQ(box.run("read_file", path_arg(b / "keys/id_ed25519/../../mnt/notes.txt")),
                  ToolOutcome::failure("cannot access file: Permission denied (os error 13)"));
        EXPECT_EQ(box.run("read_file", path_arg(b / "mnt/notes.txt")), ToolOutcome::success("notes"));
        // Without this return the inner run would go on to fork and start itself again, with no
        // end.
        return;
    }
    const fs::path home = base_ / "home";
    fs::create_directories(home / ".ssh");
    // A bind mount needs an existing folder to cover, so both mount points are made beforehand.
    fs::create_directories(base_ / "mnt");
    fs::create_directories(base_ / "keys");
    write(home / ".ssh/id_rsa", "-----BEGIN KEY-----");
    write(home / "notes.txt", "notes");

    int report[2];
    // The close-on-exec flag makes the pipe a signal: a successful execve closes the child's end
    // and the parent reads nothing, while a failure before or in execve leaves a text to read.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Limits the inner run to this one test, named from the running test's own data so that a
    // rename cannot break the filter.
    const std::string filter = "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string mark = std::string(kBindCase) + "=" + base_.string();
    // Both numbers are read before the child enters a user namespace; inside one that has no
    // mapping yet, the system would report a placeholder user.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Reports the failed step and ends the child with 77, a code the parent can tell from a
        // failed test. _exit is used so that the child never returns into the test and TearDown,
        // which would delete the folders the parent still uses.
        auto fail = [&](const char* what) {
            const std::string text = std::string(what) + ": " + std::strerror(errno);
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(77);
        };
        // Mounting needs a privilege that root already has. Another user gains it only inside a
        // user namespace of its own, so that one is requested along with the mount namespace.
        if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) fail("unshare");
        if (uid != 0) {
            // Each line maps one number: with user 1000 the text is "0 1000 1", so user 1000
            // outside appears as user 0 inside, and files keep their real owner.
            const std::string uid_map = "0 " + std::to_string(uid) + " 1", gid_map = "0 " + std::to_string(gid) + " 1";
            // An unprivileged process must give up setgroups before the system accepts its group
            // map, so this comes first. Each temporary stream closes at its semicolon and thus
            // hands over its text before the next step.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << uid_map;
            std::ofstream("/proc/self/gid_map") << gid_map;
        }
        // Where the mounts are shared with the outer namespace, the two bind mounts below could
        // appear there as well; making everything private first prevents that.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
        if (::mount(home.c_str(), (base_ / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) fail("mount --bind");
        // Mounted separately so that the private folder is also reachable without passing through
        // any copy of the home folder.
        if (::mount((home / ".ssh").c_str(), (base_ / "keys").c_str(), nullptr, MS_BIND, nullptr) != 0) fail("mount --bind");
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back(mark);
        std::vector<char*> envp;
        // The pointers are collected only after the last string was added, because growing
        // env_text may move the strings and leave earlier pointers dangling.
        for (auto& e : env_text) envp.push_back(e.data());
        // execve finds the end of the list by this null pointer.
        envp.push_back(nullptr);
        const char* argv[] = {self.c_str(), filter.c_str(), "--gtest_color=no", nullptr};
        ::execve(self.c_str(), const_cast<char* const*>(argv), envp.data());
        // Reached only when execve failed, since a successful call does not return.
        fail("execve");
    }
    ::close(report[1]);
    std::string why(256, '\0');
    // Waits until the child either sends its text or starts the program, which closes the pipe.
    // The parent closed its own writing end before this; otherwise the read would never see the
    // end.
    const ssize_t n = ::read(report[0], why.data(), why.size());
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Both signs are required for a skip: the code 77 and a text in the pipe. Many systems forbid
    // such mounts to ordinary users, and that says nothing about the tools.
    if (WEXITSTATUS(status) == 77 && n > 0) GTEST_SKIP() << "mount --bind is not permitted here: " << why.substr(0, n);
    // The inner run exits with 0 only when its checks passed, so a failure there becomes a failure
    // here.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case in the mount namespace failed; its output is above";
}

TEST_F(FileToolsTest, DeletingATreeLeavesTheTargetsOfLinksInsideIt) {
    const fs::path t = fresh("tree");
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    write(outside / "keep.txt", "k");
    // The link lies inside the tree to be deleted, and its target lies outside it.
    fs::create_symlink(outside, t / "Docs" / "out");
    EXPECT_EQ(run("delete_path", path_arg(t / "Docs")), ToolOutcome::success("Deleted " + (t / "Docs").string()));
    // A deletion that followed the link would have taken this file along with the tree.
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "k");
}

}  // namespace
}  // namespace talvo
