#pragma once
// An in-memory credential facility for tests: entries by service and account,
// scripted failures per operation, an optional hook as each operation returns
// (to widen or order races), and a record of every call in order.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials/credential_entry.hpp"

namespace talvo::platform::credentials {

class MemoryFacility final : public Facility {
public:
    enum class Op { Open, Read, Write, Remove };

    struct Call {
        Op op;
        std::string service;
        std::string account;
        std::string secret;  // what a Write was given

        bool operator==(const Call&) const = default;
    };

    Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) override;

    // The next `times` calls of `op` fail with `text`; nullopt: until cleared.
    void fail(Op op, std::string text, std::optional<int> times = std::nullopt);
    void clear_failures();

    // Called as each operation returns, after it took effect (so a read has
    // its answer already), outside the facility's lock.
    void set_hook(std::function<void(Op)> hook);

    // The stored secrets, as an outside tool would see or change them.
    std::optional<std::string> secret(std::string_view service, std::string_view account) const;
    void put_secret(std::string_view service, std::string_view account, std::string secret);

    std::vector<Call> calls() const;
    std::size_t count(Op op) const;
    void clear_calls();

private:
    class MemoryEntry;
    using Key = std::pair<std::string, std::string>;

    struct Failure {
        std::string text;
        std::optional<int> remaining;
    };

    // Records the call, then answers the scripted failure or runs `effect`
    // under the lock, then calls the hook.
    template <class F>
    auto run(Op op, const Key& key, std::string_view secret, F&& effect) -> decltype(effect());

    mutable std::mutex mutex_;
    std::map<Key, std::string> secrets_;
    std::map<Op, Failure> failures_;
    std::vector<Call> calls_;
    std::function<void(Op)> hook_;
};

}  // namespace talvo::platform::credentials
