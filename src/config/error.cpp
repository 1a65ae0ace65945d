#include "config/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace talvo {

std::string json::Error::display() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return IoError{fmt::format("{} (os error {})", text, code)};
}

std::string AppError::detail() const {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const IoError& e) const { return e.text; }
        std::string operator()(const json::Error& e) const { return e.display(); }
        std::string operator()(const HttpError& e) const { return e.text; }
    };
    return std::visit(Visitor{}, detail_);
}

std::string AppError::display() const {
    const char* prefix = "";
    switch (kind_) {
        case Kind::Audio: prefix = "Audio error: "; break;
        case Kind::Vad: prefix = "VAD error: "; break;
        case Kind::Stt: prefix = "STT error: "; break;
        case Kind::Polish: prefix = "Polish error: "; break;
        case Kind::Injection: prefix = "Injection error: "; break;
        case Kind::Config: prefix = "Config error: "; break;
        case Kind::Hotkey: prefix = "Hotkey error: "; break;
        case Kind::Session: prefix = "Session error: "; break;
        case Kind::Feishu: prefix = "Feishu error: "; break;
        case Kind::Auth: prefix = "Auth error: "; break;
        case Kind::Io: prefix = "IO error: "; break;
        case Kind::Serialization: prefix = "Serialization error: "; break;
        case Kind::Http: prefix = "HTTP error: "; break;
    }
    return prefix + detail();
}

}  // namespace talvo
