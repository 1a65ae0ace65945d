#pragma once
// The local recognizer's part of the start-up warm-up: the installed-model
// look-up and the engine build, over the recognizer module.

#include <filesystem>
#include <memory>

#include "lib/app_handle.hpp"

namespace talvo::lib {

// `library_file`: the speech library to load; empty for its default place.
// `check_program`: opens a model the first time in a child running it (see
// stt/model_check.hpp); empty: straight in this process.
std::shared_ptr<RecognizerWarmup> make_recognizer_warmup(std::filesystem::path library_file = {},
                                                         std::filesystem::path check_program = {});

}  // namespace talvo::lib
