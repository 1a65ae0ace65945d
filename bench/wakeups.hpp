#pragma once
// How often each thread of a process wakes: the context switches into it
// (voluntary or not) that /proc counts, over a window of time.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::bench {

// Context switches of each thread of `pid` so far, by thread id, with its name.
inline std::map<std::string, std::pair<std::string, long long>> thread_switches(pid_t pid) {
    namespace fs = std::filesystem;
    std::map<std::string, std::pair<std::string, long long>> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        long long n = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(std::min(line.size(), line.find_first_not_of(" \t", 5)));
            if (line.find("ctxt_switches:") != std::string::npos) n += std::stoll(line.substr(line.find(':') + 1));
        }
        out[task.path().filename().string()] = {name, n};
    }
    return out;
}

struct Wakeups {
    double busiest_per_s = -1;  // the thread woken most often
    double total_per_s = -1;    // every thread of the process
    std::string busiest;        // its name
    std::vector<std::pair<double, std::string>> threads;  // per second, "name (tid)", busiest first
};

// The wake-ups per second of `pid`'s threads over `window`.
inline Wakeups count_wakeups(pid_t pid, std::chrono::seconds window) {
    const auto before = thread_switches(pid);
    std::this_thread::sleep_for(window);
    const auto after = thread_switches(pid);
    Wakeups w;
    w.busiest_per_s = 0;
    w.total_per_s = 0;
    const double secs = static_cast<double>(window.count());
    for (const auto& [tid, entry] : after) {
        const auto was = before.find(tid);
        const double rate = static_cast<double>(entry.second - (was == before.end() ? 0 : was->second.second)) / secs;
        w.total_per_s += rate;
        w.threads.emplace_back(rate, entry.first + " (" + tid + ")");
        if (rate > w.busiest_per_s) {
            w.busiest_per_s = rate;
            w.busiest = entry.first;
        }
    }
    std::sort(w.threads.rbegin(), w.threads.rend());
    return w;
}

}  // namespace talvo::bench
