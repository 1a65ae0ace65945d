#pragma once
// The memory of talvo and the WebKit processes it started, read from /proc:
// each process's PSS, and the same PSS counted as if no process outside the
// group mapped the group's pages ("own" PSS). The first is what the machine
// charges the group right now; the second does not move when other programs
// on the machine happen to map the same libraries, so that two runs on a
// busy machine compare. The own PSS needs the page frame numbers of
// /proc/<pid>/pagemap, which only a privileged reader gets; without them it
// is left at -1.

#include <sys/types.h>

#include <string>
#include <vector>

namespace talvo::bench {

struct ProcessMemory {
    pid_t pid = 0;
    std::string name;       // as /proc/<pid>/comm gives it (cut to 15 characters)
    double pss_mib = 0;
    double own_pss_mib = -1;
};

struct GroupMemory {
    std::vector<ProcessMemory> processes;
    double pss_mib = 0;
    double own_pss_mib = -1;
    // By kind: talvo itself, its web processes together, its network process.
    double talvo_pss_mib = 0, web_pss_mib = 0, network_pss_mib = 0;
    double talvo_own_mib = -1, web_own_mib = -1, network_own_mib = -1;
    int web_processes = 0;
};

// The processes named talvo or WebKit* below `root` (its descendants), and
// `root` itself when it is one.
GroupMemory talvo_memory(pid_t root);

}  // namespace talvo::bench
