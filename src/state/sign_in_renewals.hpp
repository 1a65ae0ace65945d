#pragma once
// What the sign-in lock guards (state/app_state.hpp): after a renewal that
// failed and kept the sign-in, the renewals before a call to the built-in
// services are not tried again before `retry_after` (whole seconds since the
// epoch), so the callers that waited for the failed one share its outcome.
// The wait doubles at each further failure. A call refused with the stored
// token may renew once inside a wait (`refusal_tried`): the refusal shows the
// service is reachable again, and the wait would otherwise hold a token it
// already turned away for up to the longest wait.

#include <cstdint>

namespace talvo {

struct SignInRenewals {
    std::int64_t retry_after = 0;
    std::int64_t delay = 0;
    bool refusal_tried = false;
};

}  // namespace talvo
