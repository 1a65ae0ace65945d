#include "platform/pty/fake_pty.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace talvo::platform::pty {

void FakePty::feed(std::string bytes) {
    std::lock_guard lock(m_);
    output_.push_back(std::move(bytes));
    cv_.notify_all();
}

void FakePty::end() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
}

void FakePty::fail_writes(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    write_failure_ = std::move(text);
}

void FakePty::throw_on_write(bool on) {
    std::lock_guard lock(m_);
    throw_on_write_ = on;
}

void FakePty::fail_resizes(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    resize_failure_ = std::move(text);
}

std::string FakePty::written() const {
    std::lock_guard lock(m_);
    return written_;
}

std::vector<Size> FakePty::sizes() const {
    std::lock_guard lock(m_);
    return sizes_;
}

bool FakePty::closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

int FakePty::kills() const {
    std::lock_guard lock(m_);
    return kills_;
}

bool FakePty::reading() const {
    std::lock_guard lock(m_);
    return readers_ > 0;
}

Result<std::size_t> FakePty::read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(m_);
    ++readers_;
    cv_.wait(lock, [&] { return closed_ || ended_ || !output_.empty(); });
    --readers_;
    if (closed_ || output_.empty()) return std::size_t{0};
    std::string& chunk = output_.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) output_.pop_front();
    return n;
}

Result<void> FakePty::write_all(std::span<const std::uint8_t> data) {
    std::unique_lock lock(m_);
    if (throw_on_write_) throw std::runtime_error("the fake terminal's write failed abnormally");
    if (write_failure_) return IoError::other(*write_failure_);
    ++writers_;
    cv_.wait(lock, [&] { return !writes_held_ || closed_ || write_cancelled_; });
    --writers_;
    if (closed_) return IoError::other("the fake terminal is closed");
    if (std::exchange(write_cancelled_, false)) return IoError::other("the fake terminal's write was cancelled");
    written_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
}

void FakePty::cancel_write() {
    std::lock_guard lock(m_);
    write_cancelled_ = true;
    cv_.notify_all();
}

void FakePty::discard_input() {
    std::lock_guard lock(m_);
    // The unread input is gone: there is room again.
    writes_held_ = false;
    write_cancelled_ = false;
    ++discards_;
    cv_.notify_all();
}

bool FakePty::interrupts(std::uint8_t byte) const {
    std::lock_guard lock(m_);
    return interrupt_key_ == byte;
}

void FakePty::hold_writes(bool held) {
    std::lock_guard lock(m_);
    writes_held_ = held;
    cv_.notify_all();
}

void FakePty::set_interrupt_key(std::optional<std::uint8_t> key) {
    std::lock_guard lock(m_);
    interrupt_key_ = key;
}

bool FakePty::writing() const {
    std::lock_guard lock(m_);
    return writers_ > 0;
}

int FakePty::discards() const {
    std::lock_guard lock(m_);
    return discards_;
}

Result<void> FakePty::resize(Size size) {
    std::lock_guard lock(m_);
    if (resize_failure_) return IoError::other(*resize_failure_);
    sizes_.push_back(size);
    return {};
}

void FakePty::close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
}

void FakePty::kill() {
    std::lock_guard lock(m_);
    ++kills_;
}

void FakePtySystem::fail_spawn(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    spawn_failure_ = std::move(text);
}

void FakePtySystem::delay_spawn(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    delay_ = delay;
}

std::vector<std::shared_ptr<FakePty>> FakePtySystem::terminals() const {
    std::lock_guard lock(m_);
    return terminals_;
}

std::vector<Command> FakePtySystem::commands() const {
    std::lock_guard lock(m_);
    return commands_;
}

Result<std::shared_ptr<Pty>> FakePtySystem::spawn(const Command& command, Size size) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_);
        commands_.push_back(command);
        if (spawn_failure_) return IoError::other(*spawn_failure_);
        delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(m_);
    auto pty = std::make_shared<FakePty>(next_pid_++, size);
    terminals_.push_back(pty);
    return std::shared_ptr<Pty>(pty);
}

}  // namespace talvo::platform::pty
