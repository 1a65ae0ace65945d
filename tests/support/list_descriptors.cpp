// A child for the tests of what programs we start inherit: writes the
// descriptors it was started with, one per line in ascending order, to the
// file its last argument names (through a temporary file and a rename, so
// a reader never sees half of it).

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 3;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        const int fd = std::stoi(name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    const std::string out = argv[argc - 1];
    {
        std::ofstream file(out + ".tmp");
        for (int fd : fds) file << fd << '\n';
    }
    return std::rename((out + ".tmp").c_str(), out.c_str()) == 0 ? 0 : 4;
}
