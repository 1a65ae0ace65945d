#include "stt/sherpa_api.hpp"

#include <dlfcn.h>

#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace talvo::sherpa {

namespace {

// The library takes sample counts and rates as signed 32-bit values.
constexpr std::size_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

AppError error_for(Library::User user, std::string text) {
    return user == Library::User::Vad ? AppError::vad(std::move(text))
                                      : AppError::stt(std::move(text));
}

// The library throws C++ exceptions out of its C functions on files it cannot
// parse; they must not unwind further than this seam.
template <class F>
Result<void> guarded(Library::User user, F&& call) {
    try {
        call();
        return {};
    } catch (const std::exception& e) {
        return fail(error_for(user, fmt::format("The speech library failed: {}", e.what())));
    } catch (...) {
        return fail(error_for(user, "The speech library failed with an unknown exception"));
    }
}

// A file named in a configuration record: the library answers a missing one
// with NULL and an unreadable one with an exception, so both are refused
// before it is asked.
Result<void> check_model_file(Library::User user, const char* path) {
    if (path == nullptr || *path == '\0') return {};
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return fail(error_for(user, fmt::format("Model file not found: {}", path)));
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) {
        return fail(error_for(user, fmt::format("Model file is empty: {}", path)));
    }
    return {};
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) return false;
    out = reinterpret_cast<Fn>(sym);
    return true;
}

}  // namespace

// ---- Library -------------------------------------------------------------

Result<std::shared_ptr<const Library>> Library::load(const std::filesystem::path& file, User user) {
    if (!file.is_absolute()) {
        // A bare name would be searched along the loader's paths.
        return fail(error_for(user, fmt::format("Speech library path is not absolute: {}", file.string())));
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return fail(error_for(user, fmt::format("Speech library not found: {}", file.string())));
    }
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return fail(error_for(user, fmt::format("Failed to load speech library {}: {}", file.string(),
                                                why ? why : "unknown error")));
    }

    Functions fns{};
    const char* missing = nullptr;
    const auto need = [&](const char* name, auto& slot) {
        if (missing == nullptr && !resolve(handle, name, slot)) missing = name;
    };
    need("SherpaOnnxGetVersionStr", fns.GetVersionStr);
    need("SherpaOnnxCreateVoiceActivityDetector", fns.CreateVoiceActivityDetector);
    need("SherpaOnnxVoiceActivityDetectorAcceptWaveform", fns.VoiceActivityDetectorAcceptWaveform);
    need("SherpaOnnxDestroyVoiceActivityDetector", fns.DestroyVoiceActivityDetector);
    need("SherpaOnnxCreateOfflineRecognizer", fns.CreateOfflineRecognizer);
    need("SherpaOnnxCreateOfflineStream", fns.CreateOfflineStream);
    need("SherpaOnnxAcceptWaveformOffline", fns.AcceptWaveformOffline);
    need("SherpaOnnxDecodeOfflineStream", fns.DecodeOfflineStream);
    need("SherpaOnnxGetOfflineStreamResult", fns.GetOfflineStreamResult);
    need("SherpaOnnxDestroyOfflineRecognizerResult", fns.DestroyOfflineRecognizerResult);
    need("SherpaOnnxDestroyOfflineStream", fns.DestroyOfflineStream);
    need("SherpaOnnxDestroyOfflineRecognizer", fns.DestroyOfflineRecognizer);
    if (missing != nullptr) {
        dlclose(handle);
        return fail(error_for(user, fmt::format("Speech library {} lacks the function {}",
                                                file.string(), missing)));
    }

    // Our record declarations fit one version only; another would read them
    // with a different layout.
    std::string version;
    auto got = guarded(user, [&] {
        const char* v = fns.GetVersionStr();
        version = v ? v : "";
    });
    if (!got || version != kLibraryVersion) {
        dlclose(handle);
        if (!got) return fail(got.take_error());
        return fail(error_for(user, fmt::format("Speech library {} is version {}, expected {}",
                                                file.string(), version, kLibraryVersion)));
    }
    return std::shared_ptr<const Library>(new Library(handle, fns));
}

Library::~Library() { dlclose(handle_); }

std::string Library::version() const {
    const char* v = fns_.GetVersionStr();
    return v ? v : "";
}

Result<Detector> Library::create_detector(const VadModelConfig& config, float buffer_seconds) const {
    constexpr auto user = User::Vad;
    if (auto ok = check_model_file(user, config.silero_vad.model); !ok) return ok.take_error();
    const VoiceActivityDetector* handle = nullptr;
    auto ok = guarded(user, [&] { handle = fns_.CreateVoiceActivityDetector(&config, buffer_seconds); });
    if (!ok) return ok.take_error();
    if (handle == nullptr) return fail(error_for(user, "Failed to create voice activity detector"));
    return Detector(shared_from_this(), handle);
}

Result<Recognizer> Library::create_recognizer(const OfflineRecognizerConfig& config) const {
    constexpr auto user = User::Stt;
    const auto& m = config.model_config;
    // Given no model at all, the library ends the process instead of failing.
    const auto named = [](const char* path) { return path != nullptr && *path != '\0'; };
    if (!named(m.sense_voice.model) && !named(m.whisper.encoder)) {
        return fail(AppError::stt("No recognition model given"));
    }
    for (const char* path : {m.tokens, m.sense_voice.model, m.whisper.encoder, m.whisper.decoder}) {
        if (auto ok = check_model_file(user, path); !ok) return ok.take_error();
    }
    const OfflineRecognizer* handle = nullptr;
    auto ok = guarded(user, [&] { handle = fns_.CreateOfflineRecognizer(&config); });
    if (!ok) return ok.take_error();
    if (handle == nullptr) return fail(error_for(user, "Failed to create recognizer"));
    return Recognizer(shared_from_this(), handle);
}

// ---- handles -------------------------------------------------------------

namespace {

void destroy(const Functions& f, const VoiceActivityDetector* h) { f.DestroyVoiceActivityDetector(h); }
void destroy(const Functions& f, const OfflineRecognizer* h) { f.DestroyOfflineRecognizer(h); }

}  // namespace

template <class T>
LibraryHandle<T>::LibraryHandle(LibraryHandle&& other) noexcept
    : lib_(std::move(other.lib_)), handle_(std::exchange(other.handle_, nullptr)) {}

template <class T>
LibraryHandle<T>& LibraryHandle<T>::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        LibraryHandle old(std::move(*this));
        lib_ = std::move(other.lib_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

template <class T>
LibraryHandle<T>::~LibraryHandle() {
    if (handle_ != nullptr) {
        (void)guarded(Library::User::Stt, [&] { destroy(lib_->fns_, handle_); });
    }
}

template <class T>
const Functions& LibraryHandle<T>::fns() const {
    return lib_->fns_;
}

template class LibraryHandle<VoiceActivityDetector>;
template class LibraryHandle<OfflineRecognizer>;

Result<void> Detector::accept_waveform(std::span<const float> samples) {
    if (samples.size() > kMaxInt32) {
        return fail(AppError::vad(fmt::format("{} samples exceed the largest signed 32-bit value",
                                              samples.size())));
    }
    return guarded(Library::User::Vad, [&] {
        fns().VoiceActivityDetectorAcceptWaveform(handle_, samples.data(),
                                                  static_cast<std::int32_t>(samples.size()));
    });
}

Result<std::string> Recognizer::recognize(std::uint32_t sample_rate,
                                          std::span<const float> samples) const {
    constexpr auto user = Library::User::Stt;
    if (samples.size() > kMaxInt32) {
        return fail(AppError::stt(fmt::format("{} samples exceed the largest signed 32-bit value",
                                              samples.size())));
    }
    if (sample_rate == 0 || sample_rate > static_cast<std::uint32_t>(kMaxInt32)) {
        return fail(AppError::stt(fmt::format("Unsupported sample rate: {}", sample_rate)));
    }
    const Functions& f = fns();

    const OfflineStream* stream = nullptr;
    if (auto ok = guarded(user, [&] { stream = f.CreateOfflineStream(handle_); }); !ok) {
        return ok.take_error();
    }
    if (stream == nullptr) return fail(AppError::stt("Failed to create recognition stream"));
    // The stream and the result go back to the library on every way out.
    struct StreamGuard {
        const Functions& f;
        const OfflineStream* s;
        ~StreamGuard() { (void)guarded(Library::User::Stt, [&] { f.DestroyOfflineStream(s); }); }
    } stream_guard{f, stream};

    const OfflineRecognizerResult* result = nullptr;
    auto ok = guarded(user, [&] {
        f.AcceptWaveformOffline(stream, static_cast<std::int32_t>(sample_rate), samples.data(),
                                static_cast<std::int32_t>(samples.size()));
        f.DecodeOfflineStream(handle_, stream);
        result = f.GetOfflineStreamResult(stream);
    });
    if (!ok) return ok.take_error();
    if (result == nullptr) return fail(AppError::stt("The speech library returned no result"));
    struct ResultGuard {
        const Functions& f;
        const OfflineRecognizerResult* r;
        ~ResultGuard() {
            (void)guarded(Library::User::Stt, [&] { f.DestroyOfflineRecognizerResult(r); });
        }
    } result_guard{f, result};

    // A result without text is an empty recognition, not a failure.
    return result->text ? utf8_lossy(result->text) : std::string();
}

// ---- Location ------------------------------------------------------------

std::filesystem::path default_library_file() {
    static constexpr const char* kFileName = "libsherpa-onnx-c-api.so";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / kFileName;
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    return TALVO_SHERPA_LIBRARY_FILE;
}

}  // namespace talvo::sherpa
