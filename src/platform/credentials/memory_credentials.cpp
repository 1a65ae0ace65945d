#include "platform/credentials/memory_credentials.hpp"

namespace talvo::platform::credentials {

template <class F>
auto MemoryFacility::run(Op op, const Key& key, std::string_view secret, F&& effect) -> decltype(effect()) {
    std::optional<decltype(effect())> answer;
    std::function<void(Op)> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{op, key.first, key.second, std::string(secret)});
        hook = hook_;
        const auto it = failures_.find(op);
        if (it == failures_.end()) {
            answer.emplace(effect());
        } else {
            answer.emplace(IoError::other(it->second.text));
            if (it->second.remaining && --*it->second.remaining <= 0) failures_.erase(it);
        }
    }
    if (hook) hook(op);
    return std::move(*answer);
}

class MemoryFacility::MemoryEntry final : public Entry {
public:
    MemoryEntry(MemoryFacility& owner, Key key) : owner_(owner), key_(std::move(key)) {}

    Result<std::optional<std::string>> read() override {
        return owner_.run(Op::Read, key_, {}, [&]() -> Result<std::optional<std::string>> {
            const auto it = owner_.secrets_.find(key_);
            if (it == owner_.secrets_.end()) return std::optional<std::string>{};
            return std::optional<std::string>(it->second);
        });
    }

    Result<bool> remove() override {
        return owner_.run(Op::Remove, key_, {}, [&]() -> Result<bool> { return owner_.secrets_.erase(key_) > 0; });
    }

protected:
    Result<void> write_secret(std::string_view secret) override {
        return owner_.run(Op::Write, key_, secret, [&]() -> Result<void> {
            owner_.secrets_[key_] = std::string(secret);
            return {};
        });
    }

private:
    MemoryFacility& owner_;
    Key key_;
};

Result<std::unique_ptr<Entry>> MemoryFacility::open(std::string_view service, std::string_view account) {
    Key key{std::string(service), std::string(account)};
    return run(Op::Open, key, {}, [&]() -> Result<std::unique_ptr<Entry>> {
        return std::unique_ptr<Entry>(new MemoryEntry(*this, key));
    });
}

void MemoryFacility::fail(Op op, std::string text, std::optional<int> times) {
    std::lock_guard lock(mutex_);
    failures_[op] = Failure{std::move(text), times};
}

void MemoryFacility::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void MemoryFacility::set_hook(std::function<void(Op)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::optional<std::string> MemoryFacility::secret(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(Key{std::string(service), std::string(account)});
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

void MemoryFacility::put_secret(std::string_view service, std::string_view account, std::string secret) {
    std::lock_guard lock(mutex_);
    secrets_[Key{std::string(service), std::string(account)}] = std::move(secret);
}

std::vector<MemoryFacility::Call> MemoryFacility::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t MemoryFacility::count(Op op) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n;
}

void MemoryFacility::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace talvo::platform::credentials
