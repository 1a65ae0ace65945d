/*
 * Makes speech and silence files for tests by running outside programs one after another. Each
 * step leaves a WAV file in the caller's folder for the next, and the chain stops at the first
 * program that fails, giving an empty path. Silence is made first because the final join uses it
 * three times.
 */
#include "speech.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace talvo::test_speech {

namespace fs = std::filesystem;

bool run_program(const std::vector<std::string>& argv) {
    // posix_spawnp wants a null-terminated pointer array; the pointers borrow argv's strings,
    // which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// sox joins only inputs of one sample rate, so both sentences are converted first.
bool to_16k(const fs::path& in, const fs::path& out) {
    return run_program({"sox", in.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()});
}

}  // namespace

fs::path silence_wav(const fs::path& dir, double seconds) {
    const fs::path out = dir / ("silence_" + std::to_string(seconds) + ".wav");
    const bool ok = run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", out.string(), "trim", "0",
                                 std::to_string(seconds)});
    return ok ? out : fs::path();
}

fs::path two_sentences_wav(const fs::path& dir) {
    const fs::path a = dir / "a.wav", b = dir / "b.wav", a16 = dir / "a16.wav", b16 = dir / "b16.wav",
                   out = dir / "speech.wav";
    const fs::path sil = silence_wav(dir, 1.0);
    const bool ok = !sil.empty() &&
                    run_program({"espeak-ng", "-v", "en-us", "-w", a.string(), "Hello there, this is the first sentence."}) &&
                    run_program({"espeak-ng", "-v", "en-us", "-w", b.string(), "And after a pause, here comes the second one."}) &&
                    to_16k(a, a16) && to_16k(b, b16) &&
                    run_program({"sox", sil.string(), a16.string(), sil.string(), b16.string(), sil.string(), out.string()});
    return ok ? out : fs::path();
}

}  // namespace talvo::test_speech
