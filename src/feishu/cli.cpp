/*
 * Locates a working lark-cli, runs it through the launcher and turns the outcome into text or an
 * error. Each command first probes the candidate locations in a fixed order and then starts the
 * first that answers, so nothing found is remembered between calls. All runs pass through one
 * private start function, which sets the time limit and the handling of output after exit. The
 * methods are const and change no member, and the launcher and environment are shared with whoever
 * built the object.
 */
#include "feishu/cli.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::feishu {

namespace {

constexpr std::string_view kLog = "talvo_lib::feishu::cli";
// How much of each output stream a debug record shows.
constexpr std::size_t kDebugStreamBytes = 500;
// Having no slash, this name is left to the PATH lookup, unlike the other candidates, which are
// paths.
constexpr std::string_view kBareName = "lark-cli";
// npm's user prefix folder by convention, and the prefix npm is told to use.
constexpr std::string_view kNpmGlobalBin = "/.npm-global/bin/lark-cli";
constexpr std::string_view kNpmPrefixBin = "/bin/lark-cli";

// Records where a candidate came from; it only selects the log line once the candidate has
// answered.
enum class Via { Managed, BareName, Npm };

struct Candidate {
    std::string location;
    Via via;
};

// A variable of the tool's environment as text; a missing one or one that is
// not UTF-8 reads as empty.
std::string variable(const platform::process::Environment& env, std::string_view name) {
    auto v = env.get(name);
    return v && valid_utf8(*v) ? *v : std::string();
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += log::debug_quoted(items[i]);
    }
    return out + "]";
}

// What a run that did not answer is reported as.
AppError start_failure(const AppError& error, std::chrono::milliseconds limit, bool send) {
    // The error is matched by its text: a run that hit its limit carries the system's ETIMEDOUT
    // message. Any other text means the tool could not be run and is passed on as it is.
    if (error.detail() != IoError::from_errno(ETIMEDOUT).text) {
        return AppError::feishu("lark-cli exec error: " + error.detail());
    }
    // Counted as a double so that a limit below or between whole seconds keeps its fraction: 1500
    // ms is reported as 1.5, not 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
    return AppError::feishu(fmt::format(fmt::runtime(send ? kStalledSendText : kStalledText), seconds));
}

}  // namespace

std::string_view cut_on_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The byte at `end` is the first one cut off. While it is a continuation byte (10xxxxxx) the
    // cut lies inside a character, so it moves back. For the two bytes C3 A9 and a limit of 1,
    // byte 1 is A9, so the cut moves to 0 and the result is empty.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

LarkCli::LarkCli(std::shared_ptr<platform::process::Launcher> launcher,
                 std::shared_ptr<const platform::process::Environment> environment,
                 std::optional<std::filesystem::path> managed_root, LarkCliLimits limits)
    : launcher_(std::move(launcher)),
      environment_(std::move(environment)),
      managed_root_(std::move(managed_root)),
      limits_(limits) {}

Result<platform::process::ProcessOutput> LarkCli::start(const std::string& location, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    // The location is the program and also its argv[0]; the caller's arguments follow unchanged.
    argv.push_back(location);
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::RunOptions options;
    options.time_limit = limit;
    // The tool's exit status decides: a helper it left running that still
    // holds its output is cut off, not waited for until the limit.
    options.after_exit = kAfterToolExit;
    options.close_after_exit = true;
    return launcher_->run_with(argv, *environment_, options);
}

bool LarkCli::probe_lark_cli(const std::string& location) const {
    auto ran = start(location, {"--version"}, limits_.probe);
    // A launch failure, a timeout and a non-zero exit all count as "not here", so the search
    // simply goes on to the next candidate.
    return ran && ran->exit_code == 0;
}

std::optional<std::string> LarkCli::lark_cli_version(const std::string& location) const {
    auto ran = start(location, {"--version"}, limits_.probe);
    if (!ran || ran->exit_code != 0) return std::nullopt;
    const std::string out = utf8_lossy(ran->out);
    // The view points into `out`, so it has to be copied into a string before the function
    // returns.
    const std::string_view version = trim_white_space(out);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

// The order of the candidates is their priority, and the first one that answers ends the search.
// Each candidate that hangs can use up the whole probe limit before the next is tried, so a call
// may block for several probes before the real run starts.
std::optional<std::string> LarkCli::find_lark_cli() const {
    std::vector<Candidate> candidates;
    // The location later goes into log lines and JSON text, so a managed root that is not UTF-8 is
    // not offered at all.
    if (managed_root_ && valid_utf8(managed_root_->string())) {
        candidates.push_back({(*managed_root_ / kManagedToolPath).string(), Via::Managed});
    }
    candidates.push_back({std::string(kBareName), Via::BareName});
    const std::string npm_global = variable(*environment_, "HOME") + std::string(kNpmGlobalBin);
    candidates.push_back({npm_global, Via::Npm});
    if (const std::string prefix = variable(*environment_, "npm_config_prefix"); !prefix.empty()) {
        std::string bin = prefix + std::string(kNpmPrefixBin);
        // The two npm locations coincide when the prefix is HOME's .npm-global folder:
        // /home/u/.npm-global plus /bin/lark-cli equals the candidate already added, and probing
        // it twice would only cost time.
        if (bin != npm_global) candidates.push_back({std::move(bin), Via::Npm});
    }

    for (const auto& c : candidates) {
        if (!probe_lark_cli(c.location)) continue;
        switch (c.via) {
            case Via::Managed: log::info(kLog, "find_lark_cli: resolved via managed path={}", c.location); break;
            case Via::BareName: log::info(kLog, "find_lark_cli: resolved via bare name={}", c.location); break;
            case Via::Npm: log::info(kLog, "find_lark_cli: resolved via npm path={}", c.location); break;
        }
        return c.location;
    }
    log::warn(kLog, "find_lark_cli: not found in any known location");
    return std::nullopt;
}

Result<std::string> LarkCli::run_lark_cli(const std::vector<std::string>& args) const {
    const auto location = find_lark_cli();
    if (!location) return fail(AppError::feishu("lark-cli not found"));
    // The level is checked first so that the argument list is quoted and joined only when the
    // record will be written.
    if (log::enabled(log::Level::Debug, kLog)) {
        log::debug(kLog, "feishu: run_lark_cli binary={} args={}", *location, debug_list(args));
    }
    // A send is the tool's only POST.
    const bool send = args.size() > 1 && args[0] == "api" && args[1] == "POST";
    // The same flag picks the limit and the wording of a timeout, so a stalled send is reported as
    // one that may not have gone out.
    const auto limit = send ? limits_.send : limits_.read;
    auto ran = start(*location, args, limit);
    if (!ran) return fail(start_failure(ran.error(), limit, send));
    std::string out = utf8_lossy(ran->out);
    std::string err = utf8_lossy(ran->err);
    if (log::enabled(log::Level::Debug, kLog)) {
        log::debug(kLog, "feishu: lark-cli exit={} stdout={} stderr={}", ran->exit_code,
                   cut_on_char_boundary(out, kDebugStreamBytes), cut_on_char_boundary(err, kDebugStreamBytes));
    }
    if (ran->exit_code != 0) {
        // Some failures are explained on standard output only; without this choice the error would
        // end after the exit code with no reason.
        const std::string& text = is_white_space_only(err) ? out : err;
        return fail(AppError::feishu(fmt::format("lark-cli({}) exit {}: {}", *location, ran->exit_code, text)));
    }
    return out;
}

Result<std::string> LarkCli::auth_status() const {
    const auto location = find_lark_cli();
    if (!location) return fail(AppError::feishu("lark-cli not found"));
    auto ran = start(*location, {"auth", "status"}, limits_.read);
    if (!ran) return fail(start_failure(ran.error(), limits_.read, false));
    std::string out = utf8_lossy(ran->out);
    // Standard output is preferred and standard error stands in when it is blank. The exit code
    // plays no part, since a signed-out state is an answer here and not a failure.
    std::string raw = is_white_space_only(out) ? utf8_lossy(ran->err) : std::move(out);
    if (log::enabled(log::Level::Debug, kLog)) {
        log::debug(kLog, "feishu: auth_status cli={} raw={}", *location, log::debug_quoted(raw));
    }

    bool logged_in = false;
    std::string user_open_id;
    // Text that is not a JSON object leaves the defaults, signed out with an empty id, and still
    // reaches the caller in the raw member.
    if (auto v = json::parse_value(raw); v && v->is_object()) {
        const auto identity = v->find("identity");
        // Only the exact string "user" counts as signed in; a missing member, another type or
        // another identity does not. The id below is read independently of this result.
        logged_in = identity != v->end() && identity->is_string() && identity->get_ref<const std::string&>() == "user";
        const auto id = v->find("userOpenId");
        if (id != v->end() && id->is_string()) user_open_id = id->get<std::string>();
    }
    std::string text = logged_in ? R"({"logged_in":true,"user_open_id":)" : R"({"logged_in":false,"user_open_id":)";
    json::append_quoted(text, user_open_id);
    text += R"(,"cli":)";
    json::append_quoted(text, *location);
    text += R"(,"raw":)";
    json::append_quoted(text, raw);
    text += "}";
    return text;
}

}  // namespace talvo::feishu
