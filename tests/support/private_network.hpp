#pragma once
// A network of the test process's own: only a loopback interface, and a
// private /etc/hosts that sends the given host names to 127.0.0.1. The real
// executable, started from the test, inherits it: the fixed hosts of the
// maker's services then lead to the test's stand-ins, and nothing reaches
// another machine.

#include <string>
#include <vector>

namespace talvo::test {

// Moves the whole process into the private network the first time (call it
// before the test starts any thread); later calls only answer whether that
// worked. False, with the reason, where the system allows no namespaces.
bool enter_private_network(const std::vector<std::string>& hosts, std::string& why_not);

}  // namespace talvo::test
