#pragma once
// A user path for tests that touches no file: it keeps the programs put on
// it, counts the writes that changed something, records every call and fails
// an operation with a given Feishu detail on request.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/user_path/user_path.hpp"

namespace talvo::platform::user_path {

class FakeUserPath final : public UserPath {
public:
    struct Call {
        enum class Kind { Add, Remove };
        Kind kind;
        std::filesystem::path program;
    };

    // Until cleared, every add() or remove() fails with this detail.
    void fail_add(std::optional<std::string> detail);
    void fail_remove(std::optional<std::string> detail);

    std::set<std::filesystem::path> programs() const;
    int writes() const;
    std::vector<Call> calls() const;

    Result<void> add(const std::filesystem::path& program) override;
    Result<void> remove(const std::filesystem::path& program) override;

private:
    mutable std::mutex m_;
    std::set<std::filesystem::path> programs_;
    int writes_ = 0;
    std::vector<Call> calls_;
    std::optional<std::string> add_failure_;
    std::optional<std::string> remove_failure_;
};

}  // namespace talvo::platform::user_path
