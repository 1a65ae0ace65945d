#pragma once
// A PulseAudio daemon of a test's own in a temporary folder: a pipe source
// "vmic" (described as "VirtualMic", 16 kHz mono 16-bit) is the default
// microphone, and a null sink adds a monitor source. Clients reach it through
// PULSE_SERVER=server(). The pipe source is bit-exact; a read of more audio
// than was fed blocks, so feed what is read, or keep feeding.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace talvo::test {

class PrivatePulse {
public:
    // Started and answering, with "vmic" the default source; null with the
    // reason in `why_not` where no daemon can run.
    static std::unique_ptr<PrivatePulse> start(std::string& why_not,
                                               std::chrono::seconds limit = std::chrono::seconds(15));
    ~PrivatePulse();  // stops the daemon and removes its folder
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    std::string server() const;  // "unix:<socket>"
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fifo() const { return dir_ / "mic.fifo"; }
    // Kills the daemon now (its clients see the server go away).
    void stop();
    // Removes the pipe source from the daemon, as a headset unplugged is;
    // the null sink's monitor stays. False when pactl failed.
    bool unload_microphone() const;
    std::string daemon_log() const;
    // Writes the samples into the pipe source as 16-bit little-endian.
    bool feed(const std::vector<std::int16_t>& samples) const;

private:
    PrivatePulse() = default;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace talvo::test
