// Marks the judge sample whose accepted words are the arguments after the
// folder, again and again, until it is killed. For the store's tests.
#include <cstdio>
#include <string>
#include <vector>

#include "data_collector/writer/record_store.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::vector<std::string> words(argv + 2, argv + argc);
    for (;;) {
        auto done = talvo::data_collector::mark_undo(argv[1], words);
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().c_str());
            return 1;
        }
    }
}
