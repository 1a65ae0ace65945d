#pragma once
// Running a program to its end: an argument vector in (never a shell
// string), the exit code and both output streams out, or the operating
// system's text when the program cannot be started at all. Code outside
// src/platform sees only this header; the Linux launcher and the scriptable
// fake for tests lie beside it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace talvo::platform::process {

// The environment a child gets, as "NAME=value" entries. Bare program names
// are looked up along its PATH. Tests build their own; only the executable's
// start-up copies the process's.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    static Environment from_process();

    // The value of the first entry with this name, if any.
    std::optional<std::string> get(std::string_view name) const;
    // Replaces the entry with this name, or adds one.
    void set(std::string_view name, std::string_view value);
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

struct ProcessOutput {
    // The exit status; -1 when a signal ended the child.
    int exit_code = 0;
    // Both streams as written, bytes unchanged.
    std::string out;
    std::string err;
    // The signal that ended the child; 0 when it exited.
    int signal = 0;
};

// Ends a run from any thread: the launcher kills the child's whole process
// group, collects the child and fails the run with ECANCELED. Cancelling
// before the run starts it not at all.
class Cancellation {
public:
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    void cancel();
    bool cancelled() const;
    // Readable once cancelled, for the launcher's wait.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> cancelled_{false};
};

struct RunOptions {
    // The child's working folder, exactly as given; none: ours.
    std::optional<std::string> working_dir;
    // Of each stream only the first this many bytes are kept; the rest is
    // still read (the child never blocks on a full pipe) and dropped.
    std::size_t keep_bytes = std::numeric_limits<std::size_t>::max();
    std::shared_ptr<Cancellation> cancellation;
    // Once the child has exited, its streams are read only this much longer
    // and the run answers; whatever a child of it left running still holds
    // them is drained and dropped in the background, so it neither blocks
    // on a full pipe nor dies on a closed one. None: until both streams end.
    std::optional<std::chrono::milliseconds> after_exit;
    // With after_exit: the rest of the child's process group (what still
    // holds the streams) is killed instead and the streams closed.
    bool close_after_exit = false;
    // Once this has passed since the start and the run has not answered, the
    // child's whole process group is killed and collected and the run fails
    // with ETIMEDOUT. None: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Runs argv[0] with these arguments and the environment, input empty,
    // and waits for its end without a time limit. argv[0] is a path when it
    // holds a "/", otherwise a name looked up along the environment's PATH.
    // A program that cannot be started fails with "{text} (os error {n})";
    // one that starts and fails answers its exit code (127 included).
    virtual Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& environment) = 0;

    // The operations below are not every launcher's: one that lacks them
    // fails each with ENOSYS.

    // As run(), with a working folder, a cap on what is kept of each stream
    // and a way to end it early (see RunOptions).
    virtual Result<ProcessOutput> run_with(const std::vector<std::string>& argv, const Environment& environment,
                                           const RunOptions& options);

    // Starts argv[0] (found as run() finds it) with input and output on
    // /dev/null and returns once it runs; nobody waits for it, its exit is
    // collected in the background. Fails as run() fails to start.
    virtual Result<void> start_detached(const std::vector<std::string>& argv, const Environment& environment);

    // The file a program name stands for: the name itself when it holds a
    // "/" and names an executable regular file, else the first such file
    // along the environment's PATH. ENOENT, or EACCES when only files we may
    // not run were seen (a path to a folder or a document).
    virtual Result<std::string> find_program(const std::string& name, const Environment& environment);
};

// Ends what runs (run, run_with) of this process's launchers have started
// and not yet collected, whole process groups (sessions) with whatever they
// started: a hang-up first, then, for what is left after `grace`, a kill.
// For the application's end, when nothing it started may outlive it.
// Detached programs (start_detached: a browser, a file manager) are the
// user's and are left alone.
void end_running_children(std::chrono::milliseconds grace);

// What a start fails with once the application ends.
inline constexpr std::string_view kEndingText = "talvo is ending: no program is started any more";

// From now on no launcher of this process starts a program (run, run_with
// and start_detached fail with kEndingText): the application's end calls it
// first, so that no task starts a child once the running ones are ended.
void stop_starting_children();

// Every argument, environment entry and working folder is handed to the
// system as a C string; one holding a NUL byte fails the start with
// kNulByteText.

// Children start in a session of their own, so no terminal signal of ours
// reaches them, with no signal blocked and SIGPIPE at its default.
std::shared_ptr<Launcher> make_linux_launcher();

}  // namespace talvo::platform::process
