#pragma once
// A thread held up by the scheduler at the worst moment, on demand: while a
// StalledKeyPress lives, the first write to the display from the thread that
// made it that carries an XTest press of `keysym` returns only once `until`
// holds (at most 10 s). The test program's own writev stands in for libc's.

#include <functional>
#include <memory>
#include <string>

namespace talvo::test {

struct Stall;

class StalledKeyPress {
public:
    StalledKeyPress(const std::string& keysym, std::function<bool()> until);
    ~StalledKeyPress();
    StalledKeyPress(const StalledKeyPress&) = delete;
    StalledKeyPress& operator=(const StalledKeyPress&) = delete;

    // Whether a write stalled (the press went out, alone or not).
    bool stalled() const;

private:
    std::unique_ptr<Stall> stall_;
};

}  // namespace talvo::test
