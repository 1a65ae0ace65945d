#pragma once
// Every member of the speech library's configuration records, by name and
// offset, so a test can print a whole record (set and unset members alike)
// and the fake library can report exactly what it received.

#include <cstddef>
#include <span>
#include <string>

#include "stt/sherpa_api.hpp"

namespace talvo::sherpa::testing {

enum class FieldType { Text, Int, Float };

struct Field {
    const char* name;
    std::size_t offset;
    FieldType type;
};

std::span<const Field> recognizer_fields();
std::span<const Field> vad_fields();

// "name=value" lines in declaration order: texts quoted (or null), numbers
// in their shortest form.
std::string describe(const OfflineRecognizerConfig& c);
std::string describe(const VadModelConfig& c);

}  // namespace talvo::sherpa::testing
