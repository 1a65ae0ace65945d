#pragma once
// What may stand in the value of an HTTP header (a request's or a WebSocket
// handshake's): tab, space and visible ASCII. A CR or LF would end the header
// and start one the sender never meant, a NUL would cut the value short, and
// a byte from 128 up would send part of a character no service reads as the
// key it was pasted with.

#include <algorithm>
#include <string_view>

namespace talvo {

inline bool is_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u < 127);
    });
}

}  // namespace talvo
