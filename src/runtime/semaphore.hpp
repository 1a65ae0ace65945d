#pragma once
// A counting semaphore for tasks: at most N holders at once, waiters served
// first come, first served. A permit is given back when it is dropped, also
// when the task holding it is aborted; a cancelled wait takes nothing.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.hpp"

namespace talvo::runtime {

namespace detail {
class ChannelCore;
}

class Semaphore {
public:
    class Permit {
    public:
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& o) noexcept;
        ~Permit();

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
        void release();
        std::shared_ptr<detail::ChannelCore> core_;
    };

    explicit Semaphore(std::size_t permits);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    Task<Permit> acquire();
    // In line with acquire(), for a thread that is not one of the runtime's
    // workers (a blocking job); it holds that thread while it waits.
    Permit blocking_acquire();
    std::optional<Permit> try_acquire();
    // How many acquires wait for a permit right now.
    std::size_t waiting() const;

private:
    // Each free permit is a token in a channel with room for all of them.
    std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace talvo::runtime
