#pragma once
// The failure of the JSON reader: a message and, when it came from a text, the
// 1-based line and column at which it was detected.

#include <cstddef>
#include <string>

namespace talvo::json {

struct Error {
    std::string message;
    std::size_t line = 0;  // 0: the failure has no position (read from a value)
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // "<message> at line L column C", or the message alone.
    std::string display() const;
};

}  // namespace talvo::json
