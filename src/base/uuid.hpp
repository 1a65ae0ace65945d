#pragma once
// Random (version 4) UUIDs.

#include <string>

namespace talvo {

// A new version-4 UUID in its hyphenated lower-case form, from the operating
// system's random source.
std::string uuid_v4();

}  // namespace talvo
