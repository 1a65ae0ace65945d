#include "platform/focus/focus.hpp"

namespace talvo::platform::focus {
namespace {

class UnavailableProbe final : public FocusProbe {
public:
    Result<FocusedElement> focused_element() override {
        return AppError::injection(std::string(kAutomationUnavailable));
    }
};

}  // namespace

std::shared_ptr<FocusProbe> make_unavailable_focus_probe() { return std::make_shared<UnavailableProbe>(); }

}  // namespace talvo::platform::focus
