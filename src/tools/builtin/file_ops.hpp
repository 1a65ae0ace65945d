#pragma once
// The five file tools: list_directory, read_file, write_file, move_path and
// delete_path. Paths are used exactly as the model wrote them; every
// file-system operation but list_directory's first two checks runs on the
// blocking pool. Operating-system failures read "<message> (os error N)".

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace talvo {

// read_file refuses larger files, so that no large text reaches the model.
inline constexpr std::size_t kReadFileMaxBytes = 102400;

class PrivatePlaces;

// read_file and list_directory refuse the private places as the system
// refuses a file we may not read.
std::vector<std::unique_ptr<Tool>> make_file_tools(const PrivatePlaces& private_places);

// write_file's parent folder of `path`: everything before its last
// component, components split on "/" only. None for a bare name, the root
// or the empty path.
std::optional<std::string> write_file_parent(std::string_view path);

}  // namespace talvo
