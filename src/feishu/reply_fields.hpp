#pragma once
// What the readers of the tool's replies share: the log target, the name
// for a missing one, and lenient reading (a member that is missing or of
// another type reads as absent). Internal to src/feishu.

#include <string>
#include <string_view>

#include "config/json_value.hpp"

namespace talvo::feishu::reply {

inline constexpr std::string_view kLog = "talvo_lib::feishu::cli";
inline constexpr const char* kUnknownName = "未知";

inline const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

inline const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// reply.data.<list> when it is an array.
inline const json::Value* data_list(const json::Value& reply, std::string_view list) {
    const json::Value* data = member(reply, "data");
    const json::Value* items = data ? member(*data, list) : nullptr;
    return items && items->is_array() ? items : nullptr;
}

}  // namespace talvo::feishu::reply
