#pragma once
// The raw-audio recorder: when TALVO_RECORD_AUDIO is exactly "1", every
// recording is also written, as the recognizers receive it (16 kHz mono), to
// a 16-bit PCM WAV file. Recordings may hold anything the user said, so the
// folder must be the user's own (not a link, owned by them, closed to
// others; created 0700) and each file is created 0600.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace talvo::audio {

// WAV sample of one float: clamped to [-1, 1], times 32767, cut towards
// zero; NaN gives 0.
std::int16_t to_pcm16(float x);

// One WAV file being written: integer PCM, mono, 16000 Hz, 16 bits, through
// an 8192-byte buffer.
class AudioRecorder {
public:
    static constexpr std::uint32_t kSampleRate = 16000;
    static constexpr std::size_t kBufferBytes = 8192;

    // Creates the folder (and missing parents) and the file "{label}_{unix
    // seconds}.wav" in it, replacing a file of that name.
    static Result<AudioRecorder> create(const std::filesystem::path& dir, std::string_view label);

    AudioRecorder(AudioRecorder&&) noexcept;
    AudioRecorder& operator=(AudioRecorder&&) noexcept;
    // A recorder dropped without finalize still completes its header, quietly.
    ~AudioRecorder();

    // Appends the samples; on a failure the ones before it were written.
    Result<void> write(std::span<const float> samples);
    // Flushes, completes the header's lengths and closes the file.
    Result<std::filesystem::path> finalize() &&;

    const std::filesystem::path& path() const { return path_; }

private:
    AudioRecorder(int fd, std::filesystem::path path);
    Result<void> flush();
    Result<void> complete_header();
    void close_quietly();

    int fd_ = -1;
    std::filesystem::path path_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t data_bytes_ = 0;
};

// The environment the recording rule reads at the start of each recording.
struct RecordingEnv {
    std::optional<std::string> record_audio;  // TALVO_RECORD_AUDIO
    std::optional<std::string> record_dir;    // TALVO_RECORD_DIR
    std::optional<std::string> tmpdir;        // TMPDIR: the temporary folder, "/tmp" without it

    static RecordingEnv from_process();
};

// The folder to record into, or nullopt when recording is off: on only for
// exactly "1"; the folder is TALVO_RECORD_DIR unchanged when it is set and
// UTF-8, else the temporary folder joined with "talvo_recordings".
std::optional<std::filesystem::path> recording_dir(const RecordingEnv& env);

// The capture thread's use of the recorder for one recording: started after
// capture has started, fed each frame before it is forwarded, finished when
// capture ends. Failures are logged at WARN and only end the recording.
class RecordingTap {
public:
    // Records when the environment asks for it, under a new UUID label.
    static RecordingTap start(const RecordingEnv& env);

    void write(std::span<const float> samples);
    void finish();
    bool active() const { return recorder_.has_value(); }

private:
    std::optional<AudioRecorder> recorder_;
};

}  // namespace talvo::audio
