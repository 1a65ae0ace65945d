// A stand-in for the desktop's opener (xdg-open) for tests that drive the
// real executable: given one address, it does what a browser would with a
// sign-in page (follows the authorization server's redirect back to the
// loopback listener) and prints the listener's answer, or what went wrong.

#include <chrono>
#include <cstdio>

#include "support/fake_browser.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    talvo::test::FakeBrowser browser;
    browser.follow();
    (void)browser.open(argv[1]);
    const auto answer = browser.answer(std::chrono::seconds(30));
    if (!answer) {
        std::printf("no answer: %s\n", browser.trouble().c_str());
        return 1;
    }
    std::printf("%s\n", answer->c_str());
    return 0;
}
