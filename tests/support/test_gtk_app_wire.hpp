#pragma once
// How texts travel between the tests' GTK application and its client, one
// command or answer per line: "\\n" is a line break, "\\\\" a backslash.

#include <string>

namespace talvo::test::gtk_app_wire {

inline std::string escape(const std::string& in) {
    std::string out;
    for (char c : in) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

inline std::string unescape(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size()) {
            ++i;
            out += in[i] == 'n' ? '\n' : in[i];
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace talvo::test::gtk_app_wire
