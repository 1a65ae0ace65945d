#include <cstdio>

int main() {
    std::puts("talvo");
    return 0;
}
