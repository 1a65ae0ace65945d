#pragma once
// Pseudo-terminals for tests that start nothing. The test feeds each
// terminal's output chunk by chunk and ends it; every write, resize, close,
// kill and discarded input is recorded; spawning, writing and resizing fail
// with a given text on request, a write can throw as a failing thread
// would, writes can be held as by a program that reads nothing, and one key
// can be made the terminal's interrupt key.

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
    // While held, a write waits (as for room) until released, closed or
    // cancelled; discarding the input releases it.
    void hold_writes(bool held);
    void set_interrupt_key(std::optional<std::uint8_t> key);

    std::string written() const;
    // The initial size first, then every resize in order.
    std::vector<Size> sizes() const;
    bool closed() const;
    int kills() const;
    // Whether a read() is waiting now.
    bool reading() const;
    // Whether a write_all() is waiting now.
    bool writing() const;
    // How often the unread input was discarded.
    int discards() const;

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Result<void> write_all(std::span<const std::uint8_t> data) override;
    void cancel_write() override;
    void discard_input() override;
    bool interrupts(std::uint8_t byte) const override;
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
    int writers_ = 0;
    int kills_ = 0;
    int discards_ = 0;
    bool writes_held_ = false;
    bool write_cancelled_ = false;
    std::optional<std::uint8_t> interrupt_key_;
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
