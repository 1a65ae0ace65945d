#include "config/deferred_save.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/logging.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeferredSaveLog = "talvo_lib::config::deferred_save";

struct Saves {
    std::mutex mutex;
    std::condition_variable idle;
    // A data folder is here while its thread runs; `next` is the save that
    // has not begun yet.
    std::map<fs::path, std::optional<std::function<void()>>> next;
    bool finishing = false;
};

// Never destroyed: a save still running when the process ends must not meet
// a destroyed lock.
Saves& saves() {
    static auto* s = new Saves;
    return *s;
}

void run_saves(const fs::path& app_dir) {
    auto& s = saves();
    std::unique_lock lock(s.mutex);
    for (;;) {
        auto& next = s.next[app_dir];
        if (!next) break;
        auto save = std::move(*next);
        next.reset();
        lock.unlock();
        save();
        lock.lock();
    }
    s.next.erase(app_dir);
    s.idle.notify_all();
}

}  // namespace

void save_soon(const fs::path& app_dir, std::function<void()> save) {
    auto& s = saves();
    {
        std::lock_guard lock(s.mutex);
        if (!s.finishing) {
            auto [it, fresh] = s.next.try_emplace(app_dir);
            it->second = std::move(save);
            if (!fresh) return;  // its thread runs it
            try {
                std::thread(run_saves, app_dir).detach();
                return;
            } catch (const std::system_error& e) {
                log::warn(kDeferredSaveLog, "No thread for a background save; saving at once", {{"error", e.what()}});
                save = std::move(*it->second);
                s.next.erase(it);
            }
        }
    }
    save();
}

bool wait_for_deferred_saves(std::chrono::milliseconds limit) {
    auto& s = saves();
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, limit, [&] { return s.next.empty(); });
}

bool finish_deferred_saves(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(saves().mutex);
        saves().finishing = true;
    }
    return wait_for_deferred_saves(limit);
}

}  // namespace talvo
