#pragma once
// Pseudo-terminals for tests that start nothing. The test feeds each
// terminal's output chunk by chunk and ends it; every write, resize, close
// and kill is recorded; spawning, writing and resizing fail with a given
// text on request, and a write can throw as a failing thread would.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pty/pty.hpp"

namespace talvo::platform::pty {

class FakePty final : public Pty {
public:
    explicit FakePty(int pid, Size size) : pid_(pid), sizes_{size} {}

    // One read() answers at most one fed chunk.
    void feed(std::string bytes);
    // read() answers 0 once the fed output is drained.
    void end();
    void fail_writes(std::optional<std::string> text);
    void throw_on_write(bool on);
    void fail_resizes(std::optional<std::string> text);

    std::string written() const;
    // The initial size first, then every resize in order.
    std::vector<Size> sizes() const;
    bool closed() const;
    int kills() const;
    // Whether a read() is waiting now.
    bool reading() const;

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Result<void> write_all(std::span<const std::uint8_t> data) override;
    Result<void> resize(Size size) override;
    void close() override;
    void kill() override;
    int process_id() const override { return pid_; }

private:
    const int pid_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> output_;
    bool ended_ = false;
    bool closed_ = false;
    int readers_ = 0;
    int kills_ = 0;
    std::string written_;
    std::vector<Size> sizes_;
    std::optional<std::string> write_failure_;
    bool throw_on_write_ = false;
    std::optional<std::string> resize_failure_;
};

class FakePtySystem final : public PtySystem {
public:
    // Until cleared, every spawn fails with this text.
    void fail_spawn(std::optional<std::string> text);
    // Every spawn waits this long before it answers.
    void delay_spawn(std::chrono::milliseconds delay);

    // The terminals made so far, and the commands they were made for.
    std::vector<std::shared_ptr<FakePty>> terminals() const;
    std::vector<Command> commands() const;

    Result<std::shared_ptr<Pty>> spawn(const Command& command, Size size) override;

private:
    mutable std::mutex m_;
    std::optional<std::string> spawn_failure_;
    std::chrono::milliseconds delay_{0};
    std::vector<std::shared_ptr<FakePty>> terminals_;
    std::vector<Command> commands_;
    int next_pid_ = 1000;
};

}  // namespace talvo::platform::pty
