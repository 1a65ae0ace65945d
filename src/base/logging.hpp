#pragma once
// Structured logging: every record has a level, a target (the module path,
// "talvo_lib" followed by "::module"), a message and named fields.
//
//   constexpr std::string_view kLog = "talvo_lib::memory";
//   log::info(kLog, "Loaded memory store", {{"core_count", core.size()}, {"extended_count", ext.size()}});
//   log::warn(kLog, "Failed to pre-register hotkeys at startup: {}", err.display());
//
// Never put keys, tokens or request headers into a message or a field.

#include <fmt/core.h>

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// One name=value field; the value is written in its display form.
struct Field {
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(display(v)) {}

    std::string_view name;
    std::string value;

private:
    template <class T>
    static std::string display(const T& v) {
        if constexpr (requires { v.native(); v.string(); }) {
            return v.string();  // a path, without the quotes fmt would add
        } else {
            return fmt::format("{}", v);
        }
    }
};
using Fields = std::initializer_list<Field>;

// Whether a record of this level and target would be written anywhere; use it
// to skip building costly fields.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

inline void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

#define TALVO_LOG_LEVEL_FUNCTIONS(name, lvl)                                                       \
    inline void name(std::string_view target, std::string_view message, Fields fields = {}) {     \
        if (enabled(lvl, target)) write(lvl, target, message, fields);                             \
    }                                                                                              \
    template <class... A>                                                                          \
        requires(sizeof...(A) > 0)                                                                 \
    void name(std::string_view target, fmt::format_string<A...> format, A&&... args) {             \
        if (enabled(lvl, target)) write(lvl, target, fmt::format(format, std::forward<A>(args)...)); \
    }

TALVO_LOG_LEVEL_FUNCTIONS(trace, Level::Trace)
TALVO_LOG_LEVEL_FUNCTIONS(debug, Level::Debug)
TALVO_LOG_LEVEL_FUNCTIONS(info, Level::Info)
TALVO_LOG_LEVEL_FUNCTIONS(warn, Level::Warn)
TALVO_LOG_LEVEL_FUNCTIONS(error, Level::Error)
#undef TALVO_LOG_LEVEL_FUNCTIONS

// A text as a record shows it inside a message: in quotation marks, with
// quotes, backslashes and control characters escaped ("a\nb" as "\"a\\nb\"").
std::string debug_quoted(std::string_view text);

// ---- Set-up -----------------------------------------------------------------

// Directives "target=level", "target" (every level) or "level" (every
// target), comma-separated. A record passes the most specific directive whose
// target is a prefix of the record's target; with none, it is dropped.
class Filter {
public:
    // Empty when any directive does not parse.
    static std::optional<Filter> parse(std::string_view spec);
    // "talvo=debug": the program's own records from DEBUG up, nothing else.
    static Filter default_filter();

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive lets through, if any.
    std::optional<Level> max_level() const;

private:
    struct Directive {
        std::string target;
        int verbosity;  // 0 off, 1 error ... 5 trace
    };
    std::vector<Directive> directives_;
};

// A flood of records (a failing loop, a local process hammering a port) must
// not fill the disk: past this size the log file takes no more records.
inline constexpr std::size_t kMaxLogFileBytes = 64u << 20;

// The environment that logging reads, captured once; tests build their own.
struct LogEnvironment {
    std::optional<std::string> home;
    std::optional<std::string> filter;    // the filter variable, SPDLOG_LEVEL
    std::optional<std::string> no_color;  // NO_COLOR
    int stderr_fd = 2;
    int stdout_fd = 1;
    std::size_t max_file_bytes = kMaxLogFileBytes;

    static LogEnvironment from_process();
};

inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
inline constexpr const char* kDefaultFilter = "talvo=debug";
inline constexpr std::string_view kStartupTarget = "talvo_lib";

// "$HOME/talvo.log", or "/tmp/talvo.log" when HOME is unset or not UTF-8.
std::string log_file_path(const std::optional<std::string>& home);
// The filter variable when it is set, UTF-8 and every directive parses;
// otherwise the default filter.
Filter filter_from(const std::optional<std::string>& variable);
// Colour unless NO_COLOR holds a non-empty UTF-8 value.
bool colour_from(const std::optional<std::string>& no_color);

struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// One line, newline included: "2024-05-01T08:30:00.123456Z  INFO talvo_lib: message a=1 b=x".
std::string format_record(const Record& record, bool colour);

// The outputs behind one filter: standard error and the log file, or standard
// output alone when the file cannot be opened. Once the file holds its
// maximum, one record says so and later ones go to standard error only.
class Logger {
public:
    // Opens (creating or emptying) the log file and, when that worked, writes
    // the record "Logging to stderr and {path}". A link at the path, a file of
    // another user or one with other hard links is never written.
    static std::unique_ptr<Logger> create(const LogEnvironment& env);
    ~Logger();

    bool enabled(Level level, std::string_view target) const;
    void write(const Record& record) const;
    // The log file, when one is open.
    const std::optional<std::string>& file_path() const { return file_path_; }
    const Filter& filter() const { return filter_; }

private:
    Logger() = default;
    Filter filter_ = Filter::default_filter();
    bool colour_ = true;
    int primary_fd_ = 2;  // standard error, or standard output without a file
    int file_fd_ = -1;
    std::size_t max_file_bytes_ = kMaxLogFileBytes;
    std::optional<std::string> file_path_;
    struct Sync;
    std::unique_ptr<Sync> sync_;
};

// Installs the process-wide logger and the bridge that forwards records of
// spdlog's default logger into it. False when one is installed already.
bool install(std::unique_ptr<Logger> logger);

// Sees every record written while it lives, whatever the filter; for tests.
struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // When the record was written, so that a test can time the code that
    // logged it rather than its own noticing.
    std::chrono::steady_clock::time_point at{};
};
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    std::vector<CapturedRecord> records() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::log
