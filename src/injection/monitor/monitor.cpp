#include "injection/monitor/monitor.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/commands.hpp"
#include "config/store.hpp"
#include "dictionary/commands.hpp"
#include "dictionary/judge.hpp"
#include "injection/focus_checks.hpp"
#include "injection/monitor/edits.hpp"
#include "injection/monitor/records.hpp"
#include "proxy/credentials.hpp"
#include "runtime/sync.hpp"

namespace talvo::injection {
namespace {

constexpr std::string_view kLog = "talvo_lib::injection::monitor";

using Texts = std::vector<std::string>;

bool superseded(const AppState& state, std::uint64_t generation) {
    return state.session_generation->load() != generation;
}

// What the watch collected: the field's texts in reading order, the first
// one the initial read.
runtime::Task<Texts> watch(const MonitorStart& start, FocusedField initial) {
    const AppState& state = *start.session.state;
    Texts snapshots{std::move(initial.text)};
    const auto started = std::chrono::steady_clock::now();
    const auto window = runtime::scaled_here(kMonitorWatchWindow);
    while (true) {
        co_await runtime::sleep(kMonitorReadPause);
        if (superseded(state, start.generation)) {
            log::debug(kLog, "monitor: superseded by new recording / inject; settle");
            break;
        }
        if (std::chrono::steady_clock::now() - started >= window) {
            log::debug(kLog, "monitor: window elapsed");
            break;
        }
        auto reading = focus_read_field(start.focus);
        std::optional<FocusedField> field = co_await std::move(reading);
        if (!field) {
            log::debug(kLog, "monitor: focus left readable control; settle");
            break;
        }
        // Text of another window is no correction of ours, and is not sent out.
        if (initial.top_level_window && field->top_level_window != initial.top_level_window) {
            log::debug(kLog, "monitor: focus moved to another window; settle");
            break;
        }
        if (field->text != snapshots.back()) snapshots.push_back(std::move(field->text));
    }
    co_return snapshots;
}

// The samples for the judge: the in-place edits without repeats, spread
// evenly; none when the inserted text itself is over the bound, as it goes
// to the judge whole. On the blocking pool: the similarity of two long texts
// takes milliseconds.
runtime::Task<Texts> settle(std::shared_ptr<const Texts> snapshots, std::shared_ptr<const std::string> text) {
    auto job = [snapshots, text] {
        if (scalar_count(*text) > kSimilarityBound) return Texts{};
        const Texts edits = filter_in_place_edits(*snapshots, trim_white_space(*text));
        return sample_evenly(drop_consecutive_duplicates(edits), kMaxJudgeSamples);
    };
    auto blocking = runtime::spawn_blocking(std::move(job));
    runtime::JoinResult<Texts> joined = co_await std::move(blocking);
    if (!joined) co_return Texts{};
    co_return std::move(joined).value();
}

// The credentials for cleaning up, from a copy of the settings: reading the
// token may renew the sign-in, which takes the settings lock after its own.
runtime::Task<Result<AiCredentials>> resolve_credentials(std::shared_ptr<session::SessionHost> host) {
    auto job = [host] {
        AppConfig settings;
        host->settings().with_settings([&](AppConfig& live) { settings = clone_app_config(live); });
        return ai_credentials_for_polish(settings, host->credentials(), host->services().origins);
    };
    auto blocking = runtime::spawn_blocking(std::move(job));
    runtime::JoinResult<Result<AiCredentials>> joined = co_await std::move(blocking);
    if (!joined) co_return fail(AppError::polish(joined.error().display()));
    co_return std::move(joined).value();
}

runtime::Task<bool> auto_learn_enabled(const AppState& state) {
    auto guard = co_await state.config->lock();
    co_return guard->dictionary.auto_learn_enabled;
}

runtime::Task<Texts> dictionary_texts(const AppState& state) {
    Texts texts;
    auto guard = co_await state.config->lock();
    for (const auto& word : guard->dictionary.words) texts.push_back(word.text);
    co_return texts;
}

}  // namespace

runtime::Task<std::optional<std::string>> injection_monitor(MonitorStart start) {
    const std::shared_ptr<AppState> state = start.session.state;
    auto enabled_read = auto_learn_enabled(*state);
    const bool enabled = co_await std::move(enabled_read);
    if (!enabled) {
        log::debug(kLog, "monitor: auto-learn disabled; skip");
        co_return std::nullopt;
    }
    const std::string trimmed(trim_white_space(start.text));

    co_await runtime::sleep(kMonitorFirstWait);
    if (superseded(*state, start.generation)) co_return std::nullopt;

    auto first_read = focus_read_field(start.focus);
    std::optional<FocusedField> initial = co_await std::move(first_read);
    if (!initial) {
        log::debug(kLog, "monitor: initial read returned None; skip");
        co_return std::nullopt;
    }
    if (initial->text.find(trimmed) == std::string::npos) {
        log::debug(kLog, "monitor: injected text not visible in initial read; skip");
        co_return std::nullopt;
    }
    // Edits count from here on: the desktop's acceptance test waits for it.
    log::debug(kLog, "monitor: watching the field");

    auto watching = watch(start, std::move(*initial));
    Texts snapshots = co_await std::move(watching);
    auto settling = settle(std::make_shared<const Texts>(std::move(snapshots)),
                           std::make_shared<const std::string>(start.text));
    Texts samples = co_await std::move(settling);
    if (samples.empty() || dictionary::judge_user_message(start.text, samples).size() > kMaxJudgeMessageBytes) {
        log::debug(kLog, "monitor: no snapshots look like in-place edits of injected; skip");
        co_return std::nullopt;
    }

    auto resolving = resolve_credentials(start.session.host);
    Result<AiCredentials> credentials = co_await std::move(resolving);
    if (!credentials) {
        log::info(kLog, "monitor: skip learning ({}）", credentials.error().display());
        co_return std::nullopt;
    }
    if (credentials->base_url.empty() || credentials->model.empty() || credentials->api_key.empty()) {
        log::info(kLog, "monitor: AI credentials not configured; skip learning");
        co_return std::nullopt;
    }

    auto texts_read = dictionary_texts(*state);
    Texts known = co_await std::move(texts_read);

    // Shared with the job rather than moved into it: g++ 12 mishandles a
    // coroutine local moved into a lambda's capture.
    auto inputs = std::make_shared<const std::tuple<std::string, Texts, AiCredentials>>(
        start.text, samples, std::move(credentials).value());
    auto judge_job = [inputs] {
        const auto& [text, judged_samples, keys] = *inputs;
        return dictionary::ask_dictionary_judge(text, judged_samples, keys);
    };
    auto judging = runtime::spawn_blocking(std::move(judge_job));
    runtime::JoinResult<Result<dictionary::JudgeReply>> joined = co_await std::move(judging);
    using Judged = Result<dictionary::JudgeReply>;
    Judged judged = joined ? std::move(joined).value() : Judged(AppError::polish(joined.error().display()));

    if (!judged) {
        log::warn(kLog, "monitor: LLM judge failed: {}", judged.error().display());
        auto recording = record_correction(state, start.text, std::move(samples), {}, {}, std::move(known));
        co_await std::move(recording);
        co_return std::nullopt;
    }

    // The sample keeps the judge's own words; only the accepted ones are learned.
    Texts reply;
    for (const auto& w : judged->words) reply.push_back(w.word);
    const std::vector<dictionary::JudgeWord> accepted = dictionary::filter_judge_words(judged->words, known);
    Texts words;
    for (const auto& w : accepted) words.push_back(w.word);
    auto recording =
        record_correction(state, start.text, std::move(samples), std::move(reply), words, std::move(known));
    co_await std::move(recording);
    if (words.empty()) {
        log::debug(kLog, "monitor: judge returned no words");
        co_return std::nullopt;
    }

    log::info(kLog, "auto-dictionary: adding candidates", {{"count", accepted.size()}});
    auto host = start.session.host;
    auto learn_job = [host, accepted] { return dictionary::add_learned_words(host->settings(), accepted); };
    auto learning = runtime::spawn_blocking(std::move(learn_job));
    runtime::JoinResult<std::optional<std::string>> learned = co_await std::move(learning);
    if (!learned) co_return learned.error().display();
    co_return std::move(learned).value();
}

runtime::Task<void> injection_monitor_task(MonitorStart start) {
    auto run = injection_monitor(std::move(start));
    std::optional<std::string> error = co_await std::move(run);
    if (error) log::warn(kLog, "injection monitor failed: {}", *error);
}

CorrectionMonitor correction_monitor() { return [](MonitorStart start) { return injection_monitor_task(std::move(start)); }; }

}  // namespace talvo::injection
