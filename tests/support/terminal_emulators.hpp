#pragma once
// Terminal emulators for the desktop tests: xterm, a VTE terminal
// (xfce4-terminal) and kitty, each started on the current display with
// `cat` as its program, in raw mode without echo and writing to a file, so
// a test reads exactly the bytes the terminal passed on (a ^V, a Return, a
// doubled text) as soon as they arrive. Bracketed paste is on, as a shell
// asks for it, so a paste arrives between kPasteStart and kPasteEnd.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

class XClient;


struct TerminalEmulator {
    std::string program;  // as found along PATH
    // WM_CLASS as the terminal sets it.
    std::string instance, class_name;
    bool accessible = false;  // it names itself "terminal" to AT-SPI
    // What its paste makes of a line feed.
    std::string pasted_line_break = "\r";
};

// xterm, xfce4-terminal, kitty.
const std::vector<TerminalEmulator>& terminal_emulators();

inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";
// What the terminal's program gets from a paste of `text`: the terminal
// brackets it and turns each line feed into its own line break.
std::string as_pasted(std::string_view text, const TerminalEmulator& terminal);


class CatTerminal {
public:
    // Started, its window mapped and focused and `cat` reading; none (with
    // the reason) when it did not come up within `limit`. Its output goes to
    // `dir`/PROGRAM.log, what `cat` reads to `dir`/PROGRAM.typed.
    static std::unique_ptr<CatTerminal> start(const TerminalEmulator& terminal, const std::filesystem::path& dir,
                                              XClient& x, std::string& why_not,
                                              std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~CatTerminal();
    CatTerminal(const CatTerminal&) = delete;
    CatTerminal& operator=(const CatTerminal&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // What arrived after the key typed to see the terminal handle input.
    std::string received() const;
    // Waits until at least `size` bytes arrived; answers what did.
    std::string wait_received(std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    unsigned long window() const { return window_; }
    pid_t pid() const { return pid_; }

private:
    static constexpr std::string_view kWarmUp = ".";
    CatTerminal() = default;
    std::string received_all() const;
    pid_t pid_ = -1;
    unsigned long window_ = 0;
    std::filesystem::path file_;
};

// A terminal running bash at its prompt with bracketed paste off (as bash
// 5.0 and older, dash, many REPLs or a shell over ssh run): each line break
// that reaches it runs a line. The shell works in `dir`/PROGRAM-shell and
// adds a line to `dir`/PROGRAM.prompts at each prompt it shows.
class ShellTerminal {
public:
    // Started, its window focused and the first prompt shown; none (with the
    // reason) when it did not come up within `limit`.
    static std::unique_ptr<ShellTerminal> start(const TerminalEmulator& terminal, const std::filesystem::path& dir,
                                                XClient& x, std::string& why_not,
                                                std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~ShellTerminal();
    ShellTerminal(const ShellTerminal&) = delete;
    ShellTerminal& operator=(const ShellTerminal&) = delete;

    // The shell's working folder.
    const std::filesystem::path& folder() const { return folder_; }
    // How many prompts the shell has shown: one more after each line run.
    std::size_t prompts() const;
    unsigned long window() const { return window_; }
    const std::string& title() const { return title_; }

private:
    ShellTerminal() = default;
    pid_t pid_ = -1;
    unsigned long window_ = 0;
    std::filesystem::path folder_, prompts_;
    std::string title_;
};

}  // namespace talvo::test
