// A stand-in for the sherpa-onnx C library: the same exported functions,
// built as a shared library and opened through the real loader. It records
// every call and the configuration records it receives, and answers from a
// script (texts, NULL answers, thrown exceptions). The Fake* functions are
// the tests' controls; tests reach them with dlsym on the same file.
//
// Loaded by another program (the real executable in the end-to-end tests),
// where no test can call the controls, it takes its set-up from variables
// only it reads:
//   TALVO_FAKE_SHERPA_TEXT  the text of every result
//   TALVO_FAKE_SHERPA_TEXTS the texts of the first results, one per line,
//                           before TALVO_FAKE_SHERPA_TEXT's turn
//   TALVO_FAKE_SHERPA_LOG   a file that gets one line per recognised stream,
//                           "audio rate=R n=N loud_ms=L" (L: milliseconds of
//                           10 ms windows well above silence; "check audio …"
//                           in talvo's model check), and one per detector
//                           made or destroyed
//   TALVO_FAKE_SHERPA_REAL  the real library: the voice-activity detector's
//                           three functions are handed to it, so a real
//                           Silero detector hears the microphone
//
// Like the real library on some valid model files of the wrong kind, it ends
// the whole process with exit(255) when it opens a model file (SenseVoice's
// model, Whisper's encoder) that begins with kExitOnOpen (fake_library.hpp);
// one that begins with kKilledOnOpen gets it killed, one that begins with
// kHangOnOpen holds it (as a machine out of memory or a stuck disk do), one
// that begins with kOpenWhenReleased until the test releases it; one
// that begins with kExitOnDecode ends it at its first decode (as the real
// library does on a language the model lacks).

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "fake_sherpa/fake_library.hpp"
#include "sherpa_fields.hpp"
#include "stt/sherpa_api.hpp"

namespace {

using namespace talvo::sherpa;

struct Handle {
    int kind;
};

using talvo::sherpa::testing::kExitOnDecode;
using talvo::sherpa::testing::kExitOnOpen;
using talvo::sherpa::testing::kHangOnOpen;
using talvo::sherpa::testing::kHangSeconds;
using talvo::sherpa::testing::kKilledOnOpen;
using talvo::sherpa::testing::kLacksLanguage;
using talvo::sherpa::testing::kOpenWhenReleased;
using talvo::sherpa::testing::kReleaseSuffix;

// The first bytes of a model file.
std::string head_of(const char* model) {
    if (model == nullptr || *model == 0) return {};
    const int fd = ::open(model, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Ends, kills or holds the process when the file says so.
void exit_if_told(const char* model) {
    const std::string head = head_of(model);
    if (head.starts_with(kExitOnOpen)) std::exit(255);
    if (head.starts_with(kKilledOnOpen)) ::raise(SIGKILL);
    if (head.starts_with(kHangOnOpen)) std::this_thread::sleep_for(std::chrono::seconds(kHangSeconds));
    if (head.starts_with(kOpenWhenReleased)) {
        const std::string released = std::string(model) + std::string(kReleaseSuffix);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
        while (::access(released.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

bool exits_on_decode(const OfflineRecognizerConfig& config) {
    const std::string sense_voice = head_of(config.model_config.sense_voice.model);
    const std::string whisper = head_of(config.model_config.whisper.encoder);
    if (sense_voice.starts_with(kExitOnDecode) || whisper.starts_with(kExitOnDecode)) return true;
    const auto detected = [](const char* language) {
        return language == nullptr || *language == 0 || std::string_view(language) == "auto";
    };
    return (sense_voice.starts_with(kLacksLanguage) && !detected(config.model_config.sense_voice.language)) ||
           (whisper.starts_with(kLacksLanguage) && !detected(config.model_config.whisper.language));
}

struct FakeResult : OfflineRecognizerResult {
    std::optional<std::string> owned;
};

struct State {
    std::mutex mutex;
    std::string version = "1.13.8";
    std::string recognizer_config;
    std::string vad_config;
    float vad_buffer_seconds = 0;
    std::set<std::string> null_from;
    std::set<std::string> throw_in;
    // Calls of a function from the nth on fail: thrown, or answered NULL.
    struct FailFrom {
        int nth = 0;
        bool throws = false;
        int seen = 0;
    };
    std::map<std::string, FailFrom> fail_from;
    std::deque<std::optional<std::string>> texts;
    std::string calls;
    int live = 0;
    int decode_micros = 0;  // how long a decode takes, outside the lock
    bool exit_on_decode = false;  // the last recognizer's model said so
    // Building a recognizer (loading a model) waits while this is set, outside
    // the lock, so a test decides when the model is ready.
    bool hold_create = false;
    int creates_held = 0;
    std::condition_variable create_released;
    std::string default_text;  // the text of results beyond the script
    std::string out;  // keeps the last answer of a text-returning control alive
};

State& state() {
    static State s;
    return s;
}

// The set-up another program's environment gives (see the top).
struct Outside {
    std::string log;
    void* real = nullptr;
    const VoiceActivityDetector* (*create)(const VadModelConfig*, float) = nullptr;
    void (*accept)(const VoiceActivityDetector*, const float*, std::int32_t) = nullptr;
    void (*destroy)(const VoiceActivityDetector*) = nullptr;

    Outside() {
        if (const char* text = std::getenv("TALVO_FAKE_SHERPA_TEXT")) {
            std::lock_guard lock(state().mutex);
            state().default_text = text;
        }
        if (const char* texts = std::getenv("TALVO_FAKE_SHERPA_TEXTS")) {
            std::lock_guard lock(state().mutex);
            std::string_view rest = texts;
            while (!rest.empty()) {
                const auto end = std::min(rest.find('\n'), rest.size());
                state().texts.emplace_back(std::string(rest.substr(0, end)));
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
        }
        if (const char* file = std::getenv("TALVO_FAKE_SHERPA_LOG")) log = file;
        const char* library = std::getenv("TALVO_FAKE_SHERPA_REAL");
        if (!library || !*library) return;
        real = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (!real) {
            note(fmt::format("real library unusable: {}", dlerror()));
            return;
        }
        create = reinterpret_cast<decltype(create)>(dlsym(real, "SherpaOnnxCreateVoiceActivityDetector"));
        accept = reinterpret_cast<decltype(accept)>(dlsym(real, "SherpaOnnxVoiceActivityDetectorAcceptWaveform"));
        destroy = reinterpret_cast<decltype(destroy)>(dlsym(real, "SherpaOnnxDestroyVoiceActivityDetector"));
        if (!create || !accept || !destroy) {
            note("real library lacks the detector's functions");
            create = nullptr;
        }
    }

    bool forwards() const { return create != nullptr; }

    void note(const std::string& line) const {
        if (log.empty()) return;
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string whole = line + "\n";
        (void)!::write(fd, whole.data(), whole.size());
        ::close(fd);
    }
};

// First reached outside the state's lock (it takes it).
Outside& outside() {
    static Outside o;
    return o;
}

// Whether this process is talvo's model check (run with --check-recognizer),
// whose recognition of a short silence is logged apart from dictations'.
bool in_model_check() {
    static const bool checking = [] {
        const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::string args;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) args.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return args.find(std::string("--check-recognizer") + '\0') != std::string::npos;
    }();
    return checking;
}

// Milliseconds of 10 ms windows whose level is well above a quiet room's.
int loud_ms(const float* samples, std::int32_t n, std::int32_t rate) {
    const std::int32_t window = rate > 0 ? rate / 100 : 160;
    int loud = 0;
    for (std::int32_t at = 0; window > 0 && at + window <= n; at += window) {
        double sum = 0;
        for (std::int32_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
        if (std::sqrt(sum / window) > 0.01) loud += 10;
    }
    return loud;
}

// Records the call; throws or answers "null" when the script says so.
bool enter(const std::string& name, const std::string& detail = "") {
    State& s = state();
    s.calls += detail.empty() ? name : name + " " + detail;
    s.calls += '\n';
    if (s.throw_in.count(name)) throw std::runtime_error("scripted failure in " + name);
    if (auto at = s.fail_from.find(name); at != s.fail_from.end() && ++at->second.seen >= at->second.nth) {
        if (at->second.throws) throw std::runtime_error("scripted failure in " + name);
        return false;
    }
    return !s.null_from.count(name);
}

template <class T>
const T* make_handle() {
    ++state().live;
    return reinterpret_cast<const T*>(new Handle{0});
}

template <class T>
void drop_handle(const T* h) {
    if (h == nullptr) return;
    --state().live;
    delete reinterpret_cast<const Handle*>(h);
}

}  // namespace

extern "C" {

// ---- the library's functions --------------------------------------------

const char* SherpaOnnxGetVersionStr() { return state().version.c_str(); }

const VoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const VadModelConfig* config,
                                                                   float buffer_size_in_seconds) {
    if (outside().forwards()) {
        const VoiceActivityDetector* real = outside().create(config, buffer_size_in_seconds);
        outside().note(real ? "detector made" : "detector refused");
        return real;
    }
    std::lock_guard lock(state().mutex);
    state().vad_config = talvo::sherpa::testing::describe(*config);
    state().vad_buffer_seconds = buffer_size_in_seconds;
    if (!enter("CreateVoiceActivityDetector")) return nullptr;
    return make_handle<VoiceActivityDetector>();
}

void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const VoiceActivityDetector* p, const float* samples,
                                                   std::int32_t n) {
    if (outside().forwards()) return outside().accept(p, samples, n);
    std::lock_guard lock(state().mutex);
    enter("VoiceActivityDetectorAcceptWaveform",
          n > 0 ? fmt::format("n={} first={} last={}", n, samples[0], samples[n - 1])
                : fmt::format("n={}", n));
}

void SherpaOnnxDestroyVoiceActivityDetector(const VoiceActivityDetector* p) {
    if (outside().forwards()) {
        outside().destroy(p);
        outside().note("detector destroyed");
        return;
    }
    std::lock_guard lock(state().mutex);
    enter("DestroyVoiceActivityDetector");
    drop_handle(p);
}

const OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const OfflineRecognizerConfig* config) {
    outside();
    exit_if_told(config->model_config.sense_voice.model);
    exit_if_told(config->model_config.whisper.encoder);
    std::unique_lock lock(state().mutex);
    if (state().hold_create) {
        ++state().creates_held;
        state().create_released.wait(lock, [] { return !state().hold_create; });
        --state().creates_held;
    }
    state().recognizer_config = talvo::sherpa::testing::describe(*config);
    state().exit_on_decode = exits_on_decode(*config);
    if (!enter("CreateOfflineRecognizer")) return nullptr;
    return make_handle<OfflineRecognizer>();
}

const OfflineStream* SherpaOnnxCreateOfflineStream(const OfflineRecognizer*) {
    std::lock_guard lock(state().mutex);
    if (!enter("CreateOfflineStream")) return nullptr;
    return make_handle<OfflineStream>();
}

void SherpaOnnxAcceptWaveformOffline(const OfflineStream*, std::int32_t sample_rate,
                                     const float* samples, std::int32_t n) {
    outside().note(fmt::format("{}audio rate={} n={} loud_ms={}", in_model_check() ? "check " : "", sample_rate, n,
                               loud_ms(samples, n, sample_rate)));
    std::lock_guard lock(state().mutex);
    enter("AcceptWaveformOffline",
          n > 0 ? fmt::format("rate={} n={} first={} last={}", sample_rate, n, samples[0],
                              samples[n - 1])
                : fmt::format("rate={} n={}", sample_rate, n));
}

// Left out of a second build, to stand for a library that lacks a function.
#ifndef FAKE_SHERPA_WITHOUT_DECODE
void SherpaOnnxDecodeOfflineStream(const OfflineRecognizer*, const OfflineStream*) {
    int micros = 0;
    {
        std::lock_guard lock(state().mutex);
        enter("DecodeOfflineStream");
        if (state().exit_on_decode) ::_exit(255);
        micros = state().decode_micros;
    }
    // Like real decoding, this takes a while, and another caller could
    // call in meanwhile.
    if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}
#endif

const OfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const OfflineStream*) {
    outside();
    std::lock_guard lock(state().mutex);
    if (!enter("GetOfflineStreamResult")) return nullptr;
    auto* r = new FakeResult{};
    if (!state().texts.empty()) {
        r->owned = std::move(state().texts.front());
        state().texts.pop_front();
    } else {
        r->owned = state().default_text;
    }
    r->text = r->owned ? r->owned->c_str() : nullptr;
    ++state().live;
    return r;
}

void SherpaOnnxDestroyOfflineRecognizerResult(const OfflineRecognizerResult* r) {
    std::lock_guard lock(state().mutex);
    enter("DestroyOfflineRecognizerResult");
    if (r == nullptr) return;
    --state().live;
    delete static_cast<const FakeResult*>(r);
}

void SherpaOnnxDestroyOfflineStream(const OfflineStream* s) {
    std::lock_guard lock(state().mutex);
    enter("DestroyOfflineStream");
    drop_handle(s);
}

void SherpaOnnxDestroyOfflineRecognizer(const OfflineRecognizer* r) {
    std::lock_guard lock(state().mutex);
    enter("DestroyOfflineRecognizer");
    drop_handle(r);
}

// ---- controls ------------------------------------------------------------

void FakeSherpaReset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.version = "1.13.8";
    s.recognizer_config.clear();
    s.vad_config.clear();
    s.vad_buffer_seconds = 0;
    s.null_from.clear();
    s.throw_in.clear();
    s.fail_from.clear();
    s.texts.clear();
    s.calls.clear();
    s.decode_micros = 0;
    s.exit_on_decode = false;
    s.hold_create = false;
    s.create_released.notify_all();
    s.default_text.clear();
}

void FakeSherpaHoldCreate(int hold) {
    std::lock_guard lock(state().mutex);
    state().hold_create = hold != 0;
    if (!state().hold_create) state().create_released.notify_all();
}

// Recognizers being built that wait for FakeSherpaHoldCreate(0).
int FakeSherpaCreatesHeld() {
    std::lock_guard lock(state().mutex);
    return state().creates_held;
}

void FakeSherpaSetDefaultText(const char* text) {
    std::lock_guard lock(state().mutex);
    state().default_text = text;
}

void FakeSherpaSetDecodeMicros(int micros) {
    std::lock_guard lock(state().mutex);
    state().decode_micros = micros;
}

void FakeSherpaSetVersion(const char* version) {
    std::lock_guard lock(state().mutex);
    state().version = version;
}

// `function` without its SherpaOnnx prefix, e.g. "CreateOfflineStream".
void FakeSherpaReturnNull(const char* function) {
    std::lock_guard lock(state().mutex);
    state().null_from.insert(function);
}

// From the `nth` call of `function` (1: the next one) on, each throws
// (`throws`) or answers NULL.
void FakeSherpaFailFrom(const char* function, int nth, int throws) {
    std::lock_guard lock(state().mutex);
    state().fail_from[function] = State::FailFrom{nth, throws != 0, 0};
}

void FakeSherpaThrow(const char* function) {
    std::lock_guard lock(state().mutex);
    state().throw_in.insert(function);
}

// The next result's text: `size` bytes at `text`, or a NULL text when
// `text` is NULL. Results beyond the script have the default text (empty
// unless set).
void FakeSherpaPushText(const char* text, std::size_t size) {
    std::lock_guard lock(state().mutex);
    state().texts.push_back(text ? std::optional<std::string>(std::string(text, size)) : std::nullopt);
}

const char* FakeSherpaCalls() {
    std::lock_guard lock(state().mutex);
    state().out = state().calls;
    return state().out.c_str();
}

const char* FakeSherpaRecognizerConfig() {
    std::lock_guard lock(state().mutex);
    state().out = state().recognizer_config;
    return state().out.c_str();
}

const char* FakeSherpaVadConfig() {
    std::lock_guard lock(state().mutex);
    state().out = state().vad_config;
    return state().out.c_str();
}

float FakeSherpaVadBufferSeconds() {
    std::lock_guard lock(state().mutex);
    return state().vad_buffer_seconds;
}

// Handles (detectors, recognizers, streams, results) not yet destroyed.
int FakeSherpaLiveHandles() {
    std::lock_guard lock(state().mutex);
    return state().live;
}

}  // extern "C"
