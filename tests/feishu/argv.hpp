#pragma once
// The argument vectors the in-process launcher sees for the tool found by
// its bare name.

#include <cstdint>
#include <string>
#include <vector>

#include "feishu/messages.hpp"

namespace talvo::feishu::testing {

inline std::vector<std::string> with_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "lark-cli");
    return args;
}
inline std::vector<std::string> read_argv(const std::string& chat_id, std::uint32_t page_size) {
    return with_tool(list_messages_args(chat_id, page_size));
}
inline std::vector<std::string> name_argv(const std::string& open_id) { return with_tool(user_name_args(open_id)); }

}  // namespace talvo::feishu::testing
