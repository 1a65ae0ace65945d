#include "terminal_emulators.hpp"

#include <cstdlib>
#include <algorithm>
#include <fstream>

#include "desktop_case.hpp"
#include "process_group.hpp"
#include "x_client.hpp"

namespace talvo::test {

namespace fs = std::filesystem;

const std::vector<TerminalEmulator>& terminal_emulators() {
    static const std::vector<TerminalEmulator> all = {
        {"xterm", "xterm", "XTerm", false},
        {"xfce4-terminal", "xfce4-terminal", "Xfce4-terminal", true},
        {"kitty", "kitty", "kitty", false, "\r\n"},
    };
    return all;
}

std::string as_pasted(std::string_view text, const TerminalEmulator& terminal) {
    std::string out(kPasteStart);
    for (char c : text) {
        if (c == '\n') out += terminal.pasted_line_break;
        else out += c;
    }
    return out + std::string(kPasteEnd);
}

namespace {

std::vector<std::string> command_line(const TerminalEmulator& t, const std::string& title, const std::string& script) {
    if (t.program == "xterm") return {"xterm", "-T", title, "-e", "sh", "-c", script};
    // Its own process rather than a window of a running instance.
    if (t.program == "xfce4-terminal") {
        return {"xfce4-terminal", "--disable-server", "--hide-menubar", "-T", title, "-x", "sh", "-c", script};
    }
    return {t.program, "--title", title, "sh", "-c", script};
}

void quiet_xfce4_terminal(const fs::path& dir) {
    // It would ask the user before a paste of several lines.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path rc = (config ? fs::path(config) : dir / ".config") / "xfce4" / "terminal" / "terminalrc";
    std::error_code ec;
    fs::create_directories(rc.parent_path(), ec);
    std::ofstream(rc) << "[Configuration]\nMiscShowUnsafePasteDialog=FALSE\n";
}

std::size_t lines_in(const fs::path& file) {
    const std::string all = read_file(file);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
}

}  // namespace

std::unique_ptr<CatTerminal> CatTerminal::start(const TerminalEmulator& terminal, const fs::path& dir, XClient& x,
                                                std::string& why_not, std::chrono::milliseconds limit) {
    if (!has_program(terminal.program)) {
        why_not = terminal.program + " is not installed (scripts/setup.sh installs it)";
        return nullptr;
    }
    std::unique_ptr<CatTerminal> t(new CatTerminal);
    t->file_ = dir / (terminal.program + ".typed");
    std::error_code ec;
    fs::remove(t->file_, ec);
    const std::string title = "talvo terminal " + terminal.program;
    // Bracketed paste on, as a shell at its prompt asks for it; the shell
    // opens the file just before `cat` runs.
    const std::string script =
        "printf '\\033[?2004h' && stty raw -echo && exec cat > '" + t->file_.string() + "'";
    if (terminal.program == "xfce4-terminal") quiet_xfce4_terminal(dir);
    t->pid_ = spawn_process(command_line(terminal, title, script), {{"LC_ALL", "C.UTF-8"}},
                            dir / (terminal.program + ".log"));
    bool typed = false;
    const bool up = wait_until(
        [&] {
            if (!t->window_) t->window_ = x.find_window(title);
            if (!t->window_ || x.active_window() != t->window_ || !fs::exists(t->file_)) return false;
            // A key typed and passed on: the terminal is drawn and handles
            // its input, as one a user has had open for a while.
            if (!typed) x.type(std::string(kWarmUp));
            typed = true;
            return t->received_all() == kWarmUp;
        },
        limit);
    if (!up) {
        why_not = terminal.program + " did not come up focused with cat reading (window " +
                  std::to_string(t->window_) + "):\n" + read_file(dir / (terminal.program + ".log"));
        return nullptr;
    }
    return t;
}

CatTerminal::~CatTerminal() {
    if (pid_ > 0) stop_process(pid_);
}

std::string CatTerminal::received_all() const { return read_file(file_); }

std::string CatTerminal::received() const {
    const std::string all = received_all();
    return all.size() > kWarmUp.size() ? all.substr(kWarmUp.size()) : std::string();
}

std::string CatTerminal::wait_received(std::size_t size, std::chrono::milliseconds limit) const {
    std::string got;
    wait_until([&] { return (got = received()).size() >= size; }, limit);
    return got;
}

std::unique_ptr<ShellTerminal> ShellTerminal::start(const TerminalEmulator& terminal, const fs::path& dir, XClient& x,
                                                    std::string& why_not, std::chrono::milliseconds limit) {
    if (!has_program(terminal.program) || !has_program("bash")) {
        why_not = terminal.program + " or bash is not installed (scripts/setup.sh installs them)";
        return nullptr;
    }
    std::unique_ptr<ShellTerminal> t(new ShellTerminal);
    t->folder_ = dir / (terminal.program + "-shell");
    t->prompts_ = dir / (terminal.program + ".prompts");
    t->title_ = "talvo shell " + terminal.program;
    std::error_code ec;
    fs::remove_all(t->folder_, ec);
    fs::create_directories(t->folder_, ec);
    fs::remove(t->prompts_, ec);
    const fs::path inputrc = dir / "inputrc";
    std::ofstream(inputrc) << "set enable-bracketed-paste off\n";
    if (terminal.program == "xfce4-terminal") quiet_xfce4_terminal(dir);
    const std::string script = "cd '" + t->folder_.string() + "' && exec bash --norc --noprofile -i";
    t->pid_ = spawn_process(command_line(terminal, t->title_, script),
                            {{"LC_ALL", "C.UTF-8"},
                             {"INPUTRC", inputrc.string()},
                             {"HISTFILE", "/dev/null"},
                             {"PS1", "$ "},
                             {"PROMPT_COMMAND", "echo >> '" + t->prompts_.string() + "'"}},
                            dir / (terminal.program + "-shell.log"));
    const bool up = wait_until(
        [&] {
            if (!t->window_) t->window_ = x.find_window(t->title_);
            return t->window_ && x.active_window() == t->window_ && t->prompts() >= 1;
        },
        limit);
    if (!up) {
        why_not = terminal.program + " did not come up focused at bash's prompt (window " +
                  std::to_string(t->window_) + "):\n" + read_file(dir / (terminal.program + "-shell.log"));
        return nullptr;
    }
    return t;
}

ShellTerminal::~ShellTerminal() {
    if (pid_ > 0) stop_process(pid_);
}

std::size_t ShellTerminal::prompts() const { return lines_in(prompts_); }

}  // namespace talvo::test
