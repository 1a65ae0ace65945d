#pragma once
// Speech for tests, made at test time: espeak-ng speaks, sox converts to
// 16 kHz mono 16-bit WAV and adds the pauses.

#include <filesystem>
#include <string>
#include <vector>

namespace talvo::test_speech {

// Runs a program found on PATH with its arguments (no shell); true when it
// exited with status 0.
bool run_program(const std::vector<std::string>& argv);

// One second of silence, "Hello there, this is the first sentence.", one
// second of silence, a second sentence, one second of silence: an empty path
// when espeak-ng or sox failed.
std::filesystem::path two_sentences_wav(const std::filesystem::path& dir);

// `seconds` of digital silence in the same format.
std::filesystem::path silence_wav(const std::filesystem::path& dir, double seconds);

}  // namespace talvo::test_speech
