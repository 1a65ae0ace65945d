#pragma once
// The first open of a recognition model happens in a short-lived child
// process. The speech library ends the whole process (exit) on some valid
// model files of the wrong kind; in the child that ends only the child, and
// the model is reported broken. A model that opened there is remembered by
// the sizes and modification times of its files and of the library, in
// memory and in a record file, so later opens go straight to the library.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::stt {

struct SttEngineConfig;

// The argument that turns a run of the program into the child's side.
inline constexpr std::string_view kCheckRecognizerArg = "--check-recognizer";

struct ModelCheck {
    // Run as `program --check-recognizer ...`; it must answer that argument
    // with run_recognizer_check. "/proc/self/exe" is talvo itself.
    std::filesystem::path program;
    // Remembers the models that opened; empty: this process only.
    std::filesystem::path record;
    // Multiplies the child's time limit (the runtime's time scale; tests).
    double time_scale = 1.0;
};

// The child gets this long to open a model, plus a second for every
// kModelCheckBytesPerSecond of its files: a large model on a slow disk takes
// a while, a child that is stuck is stopped.
inline constexpr std::chrono::seconds kModelCheckLimitBase{30};
inline constexpr std::uintmax_t kModelCheckBytesPerSecond = 10'000'000;

// The child's time limit for a model of `model_bytes`, before any scaling.
std::chrono::milliseconds model_check_limit(std::uintmax_t model_bytes);

// Where talvo remembers the models that opened in their check.
std::filesystem::path model_check_record(const std::filesystem::path& models_dir);

// Opens the model of `config` in a child unless it opened there before with
// the same files. Fails (kind Stt) when the child was ended by the library
// (the model is then held broken), was killed (as the system does when it
// runs out of memory), did not finish within its limit (it is then stopped)
// or could not be run; a model the library merely refused with an error
// passes here and fails again, as an ordinary error, in this process.
Result<void> check_recognizer_model(const SttEngineConfig& config, const ModelCheck& check);

// The failure of the check of the model in `folder` in this process, as long
// as its files are as they were then.
std::optional<std::string> broken_model_error(const std::filesystem::path& folder);

// Whether a check's child runs now in this process: a dictation's stop waits
// for it rather than give up on a start that waits for the check.
bool model_check_under_way();

// Forgets every outcome held in memory (the record file stays).
void forget_model_checks();

// The child's side, given the whole command line (program name first):
// opens the model and answers 0 when the library came back.
int run_recognizer_check(int argc, char** argv);

}  // namespace talvo::stt
