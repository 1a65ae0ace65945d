#include "platform/input/input.hpp"

#include <string>

namespace talvo::platform::input {
namespace {

class UnavailableInput final : public InputSystem {
public:
    explicit UnavailableInput(std::string reason) : reason_(std::move(reason)) {}
    Result<std::unique_ptr<InputContext>> create_context() override { return AppError::injection(reason_); }

private:
    std::string reason_;
};

}  // namespace

std::string_view key_name(Key key) {
    switch (key) {
        case Key::Control: return "Control";
        case Key::Return: return "Return";
        case Key::V: return "v";
        case Key::Shift: return "Shift";
        case Key::Insert: return "Insert";
    }
    return "?";
}

std::shared_ptr<InputSystem> make_unavailable_input_system(std::string reason) {
    return std::make_shared<UnavailableInput>(std::move(reason));
}

}  // namespace talvo::platform::input
