#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/utf8.hpp"

namespace talvo::log {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Verbosity of a level name, as the filter syntax spells it.
std::optional<int> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
    };
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
    for (auto [name, v] : kNames) {
        if (s.size() == name.size() &&
            std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return std::tolower(a) == b; })) {
            return v;
        }
    }
    return std::nullopt;
}

int verbosity(Level l) {
    switch (l) {
        case Level::Error: return 1;
        case Level::Warn: return 2;
        case Level::Info: return 3;
        case Level::Debug: return 4;
        case Level::Trace: return 5;
    }
    return 5;
}

bool valid_target(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string_view label(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The log file lies at a fixed path that other users may be able to reach
// (/tmp): never follow a planted link, never write into someone else's file
// or into one of ours through a second name (a hard link), and keep the file
// private. Emptied only once it is known to be ours alone.
int open_log_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fchmod(fd, 0600);
    return fd;
}

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        default: return Level::Error;
    }
}

spdlog::level::level_enum to_spdlog(std::optional<Level> l) {
    if (!l) return spdlog::level::off;
    switch (*l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::trace;
}

// Forwards records of spdlog's default logger (used by libraries that log
// through spdlog) into our pipeline; the logger's name becomes the target.
class BridgeSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (target.empty()) target = "spdlog";
        Level level = from_spdlog(msg.level);
        if (enabled(level, target)) write(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

std::atomic<Logger*> g_logger{nullptr};

struct CaptureState {
    std::mutex m;
    std::vector<CapturedRecord> records;
};
std::mutex g_capture_mutex;
// Every live capture gets every record (one may outlive another).
std::vector<CaptureState*> g_captures;
std::atomic<bool> g_capturing{false};

}  // namespace

// ---- Filter -----------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view spec) {
    Filter f;
    while (!spec.empty()) {
        std::size_t comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto v = parse_level(part)) {
                f.directives_.push_back({"", *v});
            } else if (valid_target(part)) {
                f.directives_.push_back({std::string(part), 5});
            } else {
                return std::nullopt;
            }
            continue;
        }
        std::string_view target = part.substr(0, eq);
        auto v = parse_level(part.substr(eq + 1));
        if (!v || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *v});
    }
    return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best && verbosity(level) <= best->verbosity;
}

std::optional<Level> Filter::max_level() const {
    int most = 0;
    for (const auto& d : directives_) most = std::max(most, d.verbosity);
    static constexpr Level kByVerbosity[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
    if (most == 0) return std::nullopt;
    return kByVerbosity[most - 1];
}

// ---- Environment ------------------------------------------------------------

LogEnvironment LogEnvironment::from_process() {
    LogEnvironment e;
    e.home = env("HOME");
    e.filter = env(kFilterVariable);
    e.no_color = env("NO_COLOR");
    return e;
}

std::string log_file_path(const std::optional<std::string>& home) {
    if (!home || !valid_utf8(*home)) return "/tmp/talvo.log";
    return (std::filesystem::path(*home) / "talvo.log").string();
}

Filter filter_from(const std::optional<std::string>& variable) {
    if (variable && valid_utf8(*variable)) {
        if (auto f = Filter::parse(*variable)) return *f;
    }
    return Filter::default_filter();
}

bool colour_from(const std::optional<std::string>& no_color) {
    return !(no_color && !no_color->empty() && valid_utf8(*no_color));
}

// ---- Records ----------------------------------------------------------------

std::string format_record(const Record& r, bool colour) {
    using namespace std::chrono;
    auto since_epoch = r.time.time_since_epoch();
    auto secs = floor<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));

    std::string out;
    out.reserve(64 + r.target.size() + r.message.size());
    auto styled = [&](std::string_view style, std::string_view text) {
        if (colour) out += style;
        out += text;
        if (colour) out += kReset;
    };
    styled(kDim, stamp);
    out += ' ';
    styled(level_colour(r.level), label(r.level));
    out += ' ';
    styled(kDim, std::string(r.target) + ":");
    out += ' ';
    out += r.message;
    for (const Field& f : r.fields) {
        out += ' ';
        styled(kItalic, f.name);
        styled(kDim, "=");
        out += f.value;
    }
    out += '\n';
    return out;
}

// ---- Logger -----------------------------------------------------------------

struct Logger::Sync {
    std::mutex m;  // one whole record per write, in both outputs
    std::size_t file_bytes = 0;
    bool file_full = false;
};

std::unique_ptr<Logger> Logger::create(const LogEnvironment& env) {
    std::unique_ptr<Logger> lg(new Logger());
    lg->sync_ = std::make_unique<Sync>();
    lg->filter_ = filter_from(env.filter);
    lg->colour_ = colour_from(env.no_color);
    lg->max_file_bytes_ = env.max_file_bytes;
    std::string path = log_file_path(env.home);
    lg->file_fd_ = open_log_file(path);
    if (lg->file_fd_ >= 0) {
        lg->file_path_ = path;
        lg->primary_fd_ = env.stderr_fd;
        std::string message = "Logging to stderr and " + path;
        if (lg->enabled(Level::Info, kStartupTarget)) {
            lg->write({std::chrono::system_clock::now(), Level::Info, kStartupTarget, message, {}});
        }
    } else {
        lg->primary_fd_ = env.stdout_fd;  // no message about the missing file
    }
    return lg;
}

Logger::~Logger() {
    if (file_fd_ >= 0) ::close(file_fd_);
}

bool Logger::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void Logger::write(const Record& record) const {
    std::string line = format_record(record, colour_);
    std::lock_guard lock(sync_->m);
    write_all(primary_fd_, line);
    if (file_fd_ < 0 || sync_->file_full) return;
    if (sync_->file_bytes + line.size() <= max_file_bytes_) {
        sync_->file_bytes += line.size();
        write_all(file_fd_, line);
        return;
    }
    sync_->file_full = true;
    const std::string notice =
        fmt::format("The log file holds its maximum of {} bytes; later records go to standard error only",
                    max_file_bytes_);
    const std::string last = format_record({record.time, Level::Warn, kStartupTarget, notice, {}}, colour_);
    write_all(primary_fd_, last);
    write_all(file_fd_, last);
}

bool install(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    if (!g_logger.compare_exchange_strong(expected, raw)) return false;
    logger.release();  // lives for the rest of the process
    auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
    bridge->set_level(to_spdlog(raw->filter().max_level()));
    spdlog::set_default_logger(std::move(bridge));
    return true;
}

bool enabled(Level level, std::string_view target) {
    if (g_capturing) return true;
    Logger* lg = g_logger.load(std::memory_order_acquire);
    return lg && lg->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    Record record{std::chrono::system_clock::now(), level, target, message, fields};
    if (g_capturing) {
        std::lock_guard lock(g_capture_mutex);
        if (!g_captures.empty()) {
            CapturedRecord c{level, std::string(target), std::string(message), {}, std::chrono::steady_clock::now()};
            for (const Field& f : fields) c.fields.emplace_back(std::string(f.name), f.value);
            for (CaptureState* capture : g_captures) {
                std::lock_guard inner(capture->m);
                capture->records.push_back(c);
            }
        }
    }
    Logger* lg = g_logger.load(std::memory_order_acquire);
    if (lg && lg->enabled(level, target)) lg->write(record);
}

// ---- Capture ----------------------------------------------------------------

struct ScopedCapture::Impl {
    CaptureState state;
};

ScopedCapture::ScopedCapture() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(g_capture_mutex);
    g_captures.push_back(&impl_->state);
    g_capturing = true;
}

ScopedCapture::~ScopedCapture() {
    std::lock_guard lock(g_capture_mutex);
    std::erase(g_captures, &impl_->state);
    g_capturing = !g_captures.empty();
}

std::vector<CapturedRecord> ScopedCapture::records() const {
    std::lock_guard lock(impl_->state.m);
    return impl_->state.records;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace talvo::log
