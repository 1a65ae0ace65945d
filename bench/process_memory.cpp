#include "process_memory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace talvo::bench {
namespace {

constexpr double kPageMib = 4096.0 / (1024.0 * 1024.0);

std::vector<pid_t> all_processes() {
    std::vector<pid_t> out;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
        }
        ::closedir(dir);
    }
    return out;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

// The page frame of every resident page of the process; none when the
// frames cannot be read (an unprivileged reader sees them as 0).
std::vector<std::uint64_t> resident_frames(pid_t pid) {
    std::vector<std::uint64_t> frames;
    // Mappings with resident pages only: the address space holds huge
    // reservations (the JavaScript heap's) with nothing in them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    {
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::string line;
        unsigned long begin = 0, end = 0;
        while (std::getline(smaps, line)) {
            unsigned long b = 0, e = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &b, &e, perms) == 3) {  // a mapping's first line
                begin = b, end = e;
            } else if (line.rfind("Rss:", 0) == 0 && std::atol(line.c_str() + 4) > 0) {
                ranges.emplace_back(begin, end);
            }
        }
    }
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::uint64_t> entries;
    bool any_frame = false;
    for (const auto& [begin, end] : ranges) {
        entries.resize((end - begin) / 4096);
        const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
        if (::pread(fd, entries.data(), bytes, static_cast<off_t>(begin / 4096 * 8)) != bytes) continue;
        for (std::uint64_t e : entries) {
            if (!(e >> 63)) continue;  // not present
            const std::uint64_t frame = e & ((std::uint64_t{1} << 55) - 1);
            any_frame = any_frame || frame != 0;
            frames.push_back(frame);
        }
    }
    ::close(fd);
    return any_frame ? frames : std::vector<std::uint64_t>{};
}

}  // namespace

GroupMemory talvo_memory(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (pid_t p : all_processes()) parent[p] = parent_of(p);
    GroupMemory g;
    for (const auto& [pid, ppid] : parent) {
        bool below = pid == root;
        for (pid_t up = ppid; !below && up > 1; up = parent.count(up) ? parent[up] : 0) below = up == root;
        if (!below) continue;
        const std::string name = comm_of(pid);
        if (name != "talvo" && name.rfind("WebKit", 0) != 0) continue;
        g.processes.push_back({pid, name, static_cast<double>(pss_kib(pid)) / 1024.0, -1});
    }

    // Own PSS: each resident page divided among the group's processes that
    // map it, and no others.
    std::vector<std::vector<std::uint64_t>> frames;
    std::unordered_map<std::uint64_t, int> sharers;
    bool readable = !g.processes.empty();
    for (const auto& p : g.processes) {
        frames.push_back(resident_frames(p.pid));
        readable = readable && !frames.back().empty();
        std::unordered_map<std::uint64_t, bool> seen;
        for (std::uint64_t f : frames.back()) {
            if (!seen.emplace(f, true).second) continue;
            ++sharers[f];
        }
    }
    if (readable) {
        g.own_pss_mib = g.talvo_own_mib = g.web_own_mib = g.network_own_mib = 0;
        for (std::size_t i = 0; i < g.processes.size(); ++i) {
            double pages = 0;
            for (std::uint64_t f : frames[i]) pages += 1.0 / sharers[f];
            g.processes[i].own_pss_mib = pages * kPageMib;
        }
    }

    // Names are cut to 15 characters.
    for (const auto& p : g.processes) {
        double* pss = nullptr;
        double* own = nullptr;
        if (p.name == "talvo") {
            pss = &g.talvo_pss_mib, own = &g.talvo_own_mib;
        } else if (p.name.rfind("WebKitWebProces", 0) == 0) {
            pss = &g.web_pss_mib, own = &g.web_own_mib;
            ++g.web_processes;
        } else if (p.name.rfind("WebKitNetworkPr", 0) == 0) {
            pss = &g.network_pss_mib, own = &g.network_own_mib;
        }
        g.pss_mib += p.pss_mib;
        if (pss) *pss += p.pss_mib;
        if (readable) {
            g.own_pss_mib += p.own_pss_mib;
            if (own) *own += p.own_pss_mib;
        }
    }
    return g;
}

}  // namespace talvo::bench
