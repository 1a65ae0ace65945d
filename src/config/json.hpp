#pragma once
// Light header for record types: declares the four JSON entry points of a
// record or enumeration without pulling in the reader, writer or value
// libraries. Their definitions come from TALVO_JSON_DEFINE in one .cpp file
// (see json_codec.hpp), where the record's description lives.

#include <nlohmann/json_fwd.hpp>

#include "config/json_error.hpp"

namespace talvo::json {
class TextReader;
class TextWriter;
class ValueWriter;
using Value = nlohmann::json;
}  // namespace talvo::json

#define TALVO_JSON_DECLARE(T)                                                    \
    bool json_read(::talvo::json::TextReader& r, T& out);                        \
    bool json_read(const ::talvo::json::Value& v, T& out, ::talvo::json::Error& e); \
    void json_write(::talvo::json::TextWriter& w, const T& value);               \
    void json_write(::talvo::json::ValueWriter& w, const T& value)
