#include "stt/model_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "config/file_io.hpp"
#include "config/json_value.hpp"
#include "platform/process/process.hpp"
#include "stt/engine.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::stt::model_check";

// The child's line once the library came back from opening the model, and
// its last once it came back from recognising a short silence with it.
constexpr std::string_view kOpenedLine = "talvo: model opened\n";
constexpr std::string_view kDecodedLine = "talvo: model decoded\n";
// The silence the child recognises: the library checks the language only
// when it decodes.
constexpr std::uint32_t kCheckSampleRate = 16000;
constexpr std::size_t kCheckSilenceSamples = kCheckSampleRate;
// Models remembered in the record file; older ones are checked again.
constexpr std::size_t kRecordedModels = 16;
constexpr std::string_view kRecordFileName = ".checked-models.json";
// How much of what the library wrote before it ended goes to the log.
constexpr std::size_t kLoggedOutputBytes = 400;

// The files one open reads: the library first, then the model's.
std::vector<fs::path> files_of(const SttEngineConfig& config) {
    std::vector<fs::path> files = {config.library_file.empty() ? sherpa::default_library_file() : config.library_file};
    if (is_whisper_model(config.model_id)) {
        files.insert(files.end(), {config.encoder_path, config.decoder_path, config.tokens_path});
    } else {
        files.insert(files.end(), {config.model_path, config.tokens_path});
    }
    return files;
}

// The folder the model's files lie in.
fs::path folder_of(const SttEngineConfig& config) {
    return fs::path(is_whisper_model(config.model_id) ? config.encoder_path : config.model_path).parent_path();
}

// Each file's path, size and modification time; none when one is missing
// (the library then refuses the model without ending anything).
std::optional<std::string> stamp_of(const std::vector<fs::path>& files) {
    std::string stamp;
    for (const fs::path& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return std::nullopt;
        stamp += fmt::format("{}\t{}\t{}.{:09}\n", file.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return stamp;
}

// The language a check decodes with is part of what it vouches for.
std::string language_line(const SttEngineConfig& config) {
    return fmt::format("language\t{}\n", recognizer_language(config.model_id, config.language));
}

struct Broken {
    std::vector<fs::path> files;
    std::string stamp;  // of the files alone
    std::string error;
};

// What the checks of this process found.
struct Checks {
    // One check runs at a time: two opens of one model wait for one child.
    std::mutex running;
    // Guards what follows; never held while a child runs.
    std::mutex mutex;
    std::set<std::string> passed;
    std::set<fs::path> records_read;
    std::map<fs::path, Broken> broken;
    // Stamps (files and language) whose check found the language missing.
    std::map<std::string, std::string> lacking;
};

Checks& checks() {
    static Checks c;
    return c;
}

std::atomic<int> g_children_running{0};

// Counts a child for model_check_under_way while it runs.
struct ChildRunning {
    ChildRunning() { ++g_children_running; }
    ~ChildRunning() { --g_children_running; }
    ChildRunning(const ChildRunning&) = delete;
    ChildRunning& operator=(const ChildRunning&) = delete;
};

std::deque<std::string> read_record(const fs::path& record) {
    std::deque<std::string> stamps;
    auto text = read_utf8_file(record);
    if (!text) return stamps;
    auto value = json::parse_value(*text);
    if (!value || !value->is_array()) return stamps;
    for (const auto& v : *value) {
        if (v.is_string()) stamps.push_back(v.get<std::string>());
    }
    return stamps;
}

void remember(const fs::path& record, const std::string& stamp) {
    if (record.empty()) return;
    std::deque<std::string> stamps = read_record(record);
    std::erase(stamps, stamp);
    stamps.push_back(stamp);
    while (stamps.size() > kRecordedModels) stamps.pop_front();
    json::Value list = json::Value::array();
    for (auto& s : stamps) list.push_back(std::move(s));
    std::error_code ec;
    fs::create_directories(record.parent_path(), ec);
    if (auto saved = write_file_atomically(record, json::to_compact(list)); !saved) {
        log::warn(kLog, "Failed to remember a model that opened: {}", saved.error().display());
    }
}

std::vector<std::string> child_argv(const SttEngineConfig& config, const ModelCheck& check, const fs::path& library) {
    const bool whisper = is_whisper_model(config.model_id);
    return {check.program.string(),
            std::string(kCheckRecognizerArg),
            library.string(),
            config.model_id,
            config.language,
            config.tokens_path,
            whisper ? config.encoder_path : config.model_path,
            whisper ? config.decoder_path : std::string()};
}

bool ends_with_decoded(std::string_view out) { return out.ends_with(kDecodedLine); }
bool opened(std::string_view out) { return out.find(kOpenedLine) != std::string_view::npos; }

// The model's own files, the library left out.
std::uintmax_t model_bytes(const std::vector<fs::path>& files) {
    std::uintmax_t total = 0;
    for (std::size_t i = 1; i < files.size(); ++i) {
        std::error_code ec;
        const auto size = fs::file_size(files[i], ec);
        if (!ec) total += size;
    }
    return total;
}

// Runs the child; stops it (its whole process group) once `limit` has
// passed. `timed_out` tells that the stop was ours.
Result<platform::process::ProcessOutput> run_with_limit(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds limit, bool& timed_out) {
    auto cancellation = std::make_shared<platform::process::Cancellation>();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, limit, [&] { return done; })) {
            timed_out = true;
            cancellation->cancel();
        }
    });
    platform::process::RunOptions options;
    options.cancellation = cancellation;
    auto ran = platform::process::make_linux_launcher()->run_with(argv, platform::process::Environment::from_process(),
                                                                  options);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    return ran;
}

// "signal 9 (SIGKILL)".
std::string signal_name(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("signal {} (SIG{})", signal, abbrev) : fmt::format("signal {}", signal);
}

}  // namespace

fs::path model_check_record(const fs::path& models_dir) { return models_dir / kRecordFileName; }

std::chrono::milliseconds model_check_limit(std::uintmax_t model_bytes) {
    return kModelCheckLimitBase + std::chrono::seconds(model_bytes / kModelCheckBytesPerSecond);
}

Result<void> check_recognizer_model(const SttEngineConfig& config, const ModelCheck& check) {
    const std::vector<fs::path> files = files_of(config);
    const auto files_stamp = stamp_of(files);
    if (!files_stamp) return {};
    const std::string stamp = *files_stamp + language_line(config);
    const fs::path folder = folder_of(config);

    Checks& c = checks();
    std::lock_guard turn(c.running);
    {
        std::lock_guard lock(c.mutex);
        if (!check.record.empty() && c.records_read.insert(check.record).second) {
            for (auto& s : read_record(check.record)) c.passed.insert(std::move(s));
        }
        if (c.passed.contains(stamp)) return {};
        // What a check found of these files (and this language) holds until
        // they change: a start does not run the child again.
        if (auto it = c.lacking.find(stamp); it != c.lacking.end()) return fail(AppError::stt(it->second));
        if (auto it = c.broken.find(folder); it != c.broken.end() && it->second.stamp == *files_stamp) {
            return fail(AppError::stt(it->second.error));
        }
    }

    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        model_check_limit(model_bytes(files)) * std::max(check.time_scale, 0.0));
    // Runs one child; an error when its end says nothing of the model.
    const auto run = [&](const SttEngineConfig& run_config) -> Result<platform::process::ProcessOutput> {
        log::info(kLog, "Opening the model in a child process first: {} (at most {} ms)", folder.string(),
                  limit.count());
        bool timed_out = false;
        auto ran = [&] {
            ChildRunning running;
            return run_with_limit(child_argv(run_config, check, files[0]), limit, timed_out);
        }();
        // Neither a stuck child nor one the system killed says the model is
        // damaged: the next open checks it again.
        if (timed_out) {
            std::string error = fmt::format(
                "the process that opened the model did not finish within {} s and was stopped",
                std::chrono::ceil<std::chrono::seconds>(limit).count());
            log::warn(kLog, "A model check did not finish", {{"error", error}, {"folder", folder.string()}});
            return fail(AppError::stt(std::move(error)));
        }
        if (!ran) return fail(AppError::stt(fmt::format("could not run the model check: {}", ran.error().detail())));
        if (ran->signal == SIGKILL) {
            std::string error = fmt::format(
                "the process that opened the model was killed by {}, as the system does when it runs out of memory; "
                "close other programs and try again",
                signal_name(ran->signal));
            log::warn(kLog, "A model check was killed", {{"error", error}, {"folder", folder.string()}});
            return fail(AppError::stt(std::move(error)));
        }
        return ran;
    };
    const auto passed = [&](const std::string& passed_stamp) {
        {
            std::lock_guard lock(c.mutex);
            c.passed.insert(passed_stamp);
            c.broken.erase(folder);
        }
        remember(check.record, passed_stamp);
    };
    const auto held_broken = [&](std::string error) -> Result<void> {
        std::lock_guard lock(c.mutex);
        c.broken[folder] = Broken{files, *files_stamp, error};
        return fail(AppError::stt(std::move(error)));
    };

    auto ran = run(config);
    if (!ran) return ran.take_error();
    if (ran->exit_code == 0 && ends_with_decoded(ran->out)) {
        passed(stamp);
        return {};
    }
    const auto how = [](const platform::process::ProcessOutput& out) {
        return out.signal != 0 ? signal_name(out.signal) : fmt::format("exit status {}", out.exit_code);
    };
    const auto said = [](const platform::process::ProcessOutput& out) {
        return out.err.substr(out.err.size() - std::min(out.err.size(), kLoggedOutputBytes));
    };
    if (!opened(ran->out)) {
        std::string error = fmt::format(
            "the speech library ended the process that opened the model ({}): the model files are damaged or of "
            "another kind; delete the model and download it again",
            how(*ran));
        log::warn(kLog, "A model ended its check",
                  {{"error", error}, {"folder", folder.string()}, {"library_said", said(*ran)}});
        return held_broken(std::move(error));
    }

    // Opened but ended while recognising. The language is the cause only
    // when the model recognises with automatic detection: then another
    // language works and nothing is broken. Otherwise (or with detection
    // already) the decoder is at fault.
    const std::string language = recognizer_language(config.model_id, config.language);
    if (language != "auto") {
        SttEngineConfig detecting = config;
        detecting.language = "auto";
        auto detected = run(detecting);
        if (!detected) return detected.take_error();
        if (detected->exit_code == 0 && ends_with_decoded(detected->out)) {
            passed(*files_stamp + language_line(detecting));
            std::string error = fmt::format(
                "语音库用这个模型识别“{}”时结束了检查进程（{}）：模型没有这种语言，请在“识别语言偏好”中选择其他语言或"
                "自动检测",
                language, how(*ran));
            log::warn(kLog, "A model ended its check while recognising in its language",
                      {{"error", error}, {"folder", folder.string()}, {"library_said", said(*ran)}});
            std::lock_guard lock(c.mutex);
            c.lacking[stamp] = error;
            return fail(AppError::stt(std::move(error)));
        }
    }
    std::string error = fmt::format(
        "语音库用这个模型识别时结束了检查进程（{}）：模型文件已损坏，请删除模型后重新下载", how(*ran));
    log::warn(kLog, "A model ended its check while recognising",
              {{"error", error}, {"folder", folder.string()}, {"library_said", said(*ran)}});
    return held_broken(std::move(error));
}

bool model_check_under_way() { return g_children_running.load() > 0; }

std::optional<std::string> broken_model_error(const fs::path& folder) {
    Checks& c = checks();
    std::lock_guard lock(c.mutex);
    auto it = c.broken.find(folder);
    if (it == c.broken.end()) return std::nullopt;
    if (stamp_of(it->second.files) != it->second.stamp) {
        c.broken.erase(it);
        return std::nullopt;
    }
    return it->second.error;
}

void forget_model_checks() {
    Checks& c = checks();
    std::lock_guard lock(c.mutex);
    c.passed.clear();
    c.records_read.clear();
    c.broken.clear();
    c.lacking.clear();
}

int run_recognizer_check(int argc, char** argv) {
    if (argc != 8 || argv[1] != kCheckRecognizerArg) return 2;
    SttEngineConfig config;
    config.library_file = argv[2];
    config.model_id = argv[3];
    config.language = argv[4];
    config.tokens_path = argv[5];
    if (is_whisper_model(config.model_id)) {
        config.encoder_path = argv[6];
        config.decoder_path = argv[7];
    } else {
        config.model_path = argv[6];
    }
    // Whether the library built the recognizer or refused it, it came back.
    auto engine = SttEngine::create(config);
    std::fputs(std::string(kOpenedLine).c_str(), stdout);
    if (std::fflush(stdout) != 0) return 1;
    if (engine) {
        const std::vector<float> silence(kCheckSilenceSamples, 0.0f);
        (void)(*engine)->transcribe(silence, kCheckSampleRate);
    }
    std::fputs(std::string(kDecodedLine).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace talvo::stt
