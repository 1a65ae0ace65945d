#pragma once
// What the kernel says about the processes of this machine, for tests that
// must leave no child behind or look for what a shell runs.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::test {

// The fields of /proc/<pid>/stat these helpers read.
struct ProcessStat {
    long pid = 0;
    std::string name;  // as /proc/<pid>/comm has it
    char state = 0;
    long parent = 0;
    long session = 0;
};

// Calls `f` with every process's stat that can be read.
template <class F>
void for_each_process(F f) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        ProcessStat p;
        p.pid = std::atol(line.c_str());
        p.name = line.substr(open + 1, close - open - 1);
        long group = 0;
        std::istringstream rest(line.substr(close + 2));
        rest >> p.state >> p.parent >> group >> p.session;
        f(p);
    }
}

// Children of ours that have ended but were never waited for.
inline int zombie_children() {
    int zombies = 0;
    for_each_process([&](const ProcessStat& p) { zombies += p.state == 'Z' && p.parent == ::getpid(); });
    return zombies;
}

// Live processes named `name` in the session that `leader` leads.
inline int processes_in_session(pid_t leader, const std::string& name) {
    int found = 0;
    for_each_process([&](const ProcessStat& p) { found += p.state != 'Z' && p.session == leader && p.name == name; });
    return found;
}

// Live children of `parent` whose name starts with `name` (the kernel keeps
// 15 characters of it).
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for_each_process([&](const ProcessStat& p) {
        if (p.state != 'Z' && p.parent == parent && p.name.starts_with(name.substr(0, 15))) {
            found.push_back(static_cast<pid_t>(p.pid));
        }
    });
    return found;
}

}  // namespace talvo::test
