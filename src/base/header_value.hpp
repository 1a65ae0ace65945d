#pragma once
// What may stand in the value of an HTTP header (a request's or a WebSocket
// handshake's): tab, space, visible ASCII and every byte from 128 up. Any
// other control character is refused: a CR or LF would end the header and
// start one the sender never meant, a NUL would cut the value short.

#include <algorithm>
#include <string_view>

namespace talvo {

inline bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && u != '\t') || u == 127;
    });
}

}  // namespace talvo
