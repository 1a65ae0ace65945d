#pragma once
// The fake speech library's controls (see fake_sherpa.cpp), reached through
// a handle of our own on the same file, which also keeps it loaded while a
// test looks at it. Construction resets the fake.

#include <dlfcn.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::sherpa::testing {

// A model file that begins with this text ends the process that opens it.
inline constexpr std::string_view kExitOnOpen = "TALVO_FAKE_SHERPA_EXIT_ON_OPEN";
// One that begins with this text gets the process that opens it killed
// (SIGKILL, as the system's out-of-memory killer sends).
inline constexpr std::string_view kKilledOnOpen = "TALVO_FAKE_SHERPA_KILLED_ON_OPEN";
// One that begins with this text opens, and ends the process when a stream
// is decoded with it (as the real library does on a language the model lacks).
inline constexpr std::string_view kExitOnDecode = "TALVO_FAKE_SHERPA_EXIT_ON_DECODE";
// One that begins with this text opens, and ends the process when a stream
// is decoded with it in any language but automatic detection (as the real
// library does on a language the model lacks; kExitOnDecode stands for a
// damaged decoder).
inline constexpr std::string_view kLacksLanguage = "TALVO_FAKE_SHERPA_LACKS_LANGUAGE";
// One that begins with this text holds the process that opens it for
// kHangSeconds before the model opens.
inline constexpr std::string_view kHangOnOpen = "TALVO_FAKE_SHERPA_HANG_ON_OPEN";
inline constexpr int kHangSeconds = 60;
// One that begins with this text holds the process that opens it until a file
// of the model's name followed by kReleaseSuffix exists (at most kHangSeconds):
// a slow open that a test ends when it likes.
inline constexpr std::string_view kOpenWhenReleased = "TALVO_FAKE_SHERPA_OPEN_WHEN_RELEASED";
inline constexpr std::string_view kReleaseSuffix = ".release";

class FakeLibrary {
public:
    explicit FakeLibrary(const char* path) : path_(path), handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        sym(reset, "FakeSherpaReset");
        sym(set_version, "FakeSherpaSetVersion");
        sym(return_null, "FakeSherpaReturnNull");
        sym(throw_in, "FakeSherpaThrow");
        sym(fail_from_, "FakeSherpaFailFrom");
        sym(push_text_, "FakeSherpaPushText");
        sym(calls_, "FakeSherpaCalls");
        sym(recognizer_config_, "FakeSherpaRecognizerConfig");
        sym(vad_config_, "FakeSherpaVadConfig");
        sym(vad_buffer_seconds, "FakeSherpaVadBufferSeconds");
        sym(live_handles, "FakeSherpaLiveHandles");
        sym(set_decode_micros, "FakeSherpaSetDecodeMicros");
        sym(set_default_text, "FakeSherpaSetDefaultText");
        sym(hold_create_, "FakeSherpaHoldCreate");
        sym(creates_held, "FakeSherpaCreatesHeld");
        reset();
    }
    ~FakeLibrary() { dlclose(handle_); }
    FakeLibrary(const FakeLibrary&) = delete;
    FakeLibrary& operator=(const FakeLibrary&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void push_text(const std::string& bytes) { push_text_(bytes.data(), bytes.size()); }
    void push_null_text() { push_text_(nullptr, 0); }
    std::string calls() const { return calls_(); }
    std::string recognizer_config() const { return recognizer_config_(); }
    std::string vad_config() const { return vad_config_(); }
    // From the `nth` call of `function` (1: the next) on, each throws or
    // answers NULL.
    void fail_from(const char* function, int nth, bool throws) { fail_from_(function, nth, throws ? 1 : 0); }
    // While held, building a recognizer (loading its model) waits.
    void hold_create(bool hold) { hold_create_(hold ? 1 : 0); }

    void (*reset)();
    void (*set_version)(const char*);
    void (*return_null)(const char*);
    void (*throw_in)(const char*);
    float (*vad_buffer_seconds)();
    int (*live_handles)();
    void (*set_decode_micros)(int);
    void (*set_default_text)(const char*);
    int (*creates_held)();

private:
    template <class F>
    void sym(F& out, const char* name) {
        out = reinterpret_cast<F>(dlsym(handle_, name));
        if (out == nullptr) throw std::runtime_error(name);
    }

    std::filesystem::path path_;
    void* handle_;
    void (*push_text_)(const char*, std::size_t);
    const char* (*calls_)();
    const char* (*recognizer_config_)();
    const char* (*vad_config_)();
    void (*hold_create_)(int);
    void (*fail_from_)(const char*, int, int);
};

}  // namespace talvo::sherpa::testing
