#pragma once
// The sixteen built-in tools as the model sees them: name, description,
// argument schema and whether a call needs the user's approval, in the order
// they are registered. Each implementation takes its declaration from here,
// so what the model is offered is written down once.

#include <span>
#include <string_view>

#include "config/json_value.hpp"
#include "tools/tool.hpp"

namespace talvo {

struct ToolDeclaration {
    std::string_view name;
    std::string_view description;
    // Builds the JSON Schema of the argument object.
    json::Value (*parameters)();
    bool requires_confirmation = false;
};

// All sixteen, in registration order.
std::span<const ToolDeclaration> builtin_tool_declarations();

// The declaration of that name; the name must be one of the sixteen.
const ToolDeclaration& builtin_tool_declaration(std::string_view name);

// A tool that answers the contract's first four operations from its
// declaration; subclasses add execute().
class DeclaredTool : public Tool {
public:
    explicit DeclaredTool(const ToolDeclaration& declaration) : declaration_(declaration) {}

    std::string_view name() const override { return declaration_.name; }
    std::string_view description() const override { return declaration_.description; }
    json::Value parameters() const override { return declaration_.parameters(); }
    bool requires_confirmation() const override { return declaration_.requires_confirmation; }

private:
    const ToolDeclaration& declaration_;
};

}  // namespace talvo
