#include "lib/floating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging.hpp"

namespace talvo::lib {
namespace {

using platform::shell::Shell;
using platform::shell::Window;

constexpr std::string_view kLog = "talvo_lib";

std::int32_t clamp_to_i32(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

std::int32_t clamp_to_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// "chat" when it exists, else "floating".
std::shared_ptr<Window> chat_or_floating(Shell& shell) {
    if (auto chat = shell.window(kChatWindow)) return chat;
    return shell.window(kFloatingWindow);
}

}  // namespace

platform::shell::PhysicalPosition pill_position(const platform::shell::Monitor& monitor,
                                                std::uint32_t outer_width) {
    // Widths are taken as signed 32-bit values, so a window wider than the
    // monitor lands left of its edge; the halving truncates toward zero.
    const std::int64_t spare = static_cast<std::int64_t>(static_cast<std::int32_t>(monitor.size.width)) -
                               static_cast<std::int32_t>(outer_width);
    const std::int64_t x = static_cast<std::int64_t>(monitor.position.x) + spare / 2;
    const std::int64_t y = static_cast<std::int64_t>(monitor.position.y) +
                           clamp_to_i32(static_cast<double>(monitor.size.height) * kPillTopFraction);
    return {clamp_to_i32(x), clamp_to_i32(y)};
}

void hide_floating(Shell& shell) {
    auto w = shell.window(kFloatingWindow);
    if (!w) return;
    (void)w->set_ignore_cursor_events(true);
    if (auto* native = w->native()) {
        (void)native->hide();
    } else {
        (void)w->hide();
    }
}

void show_floating_noactivate(Shell& shell) {
    auto w = shell.window(kFloatingWindow);
    if (!w) return;
    // A failed query counts as visible, so an unknown state never moves the pill.
    const auto visible = w->is_visible();
    const bool was_visible = !visible.ok() || *visible;
    (void)w->set_size(kPillSize);
    (void)w->set_ignore_cursor_events(false);
    (void)w->set_focusable(false);
    auto* native = w->native();
    if (!native) {
        (void)w->show();
        return;
    }
    (void)native->show_no_activate();
    if (was_visible) return;
    const auto monitor = w->primary_monitor();
    if (!monitor.ok() || !monitor->has_value()) return;
    const auto outer = w->outer_size();
    const std::uint32_t width = outer.ok() ? outer->width : kPillFallbackWidth;
    (void)w->set_position(pill_position(**monitor, width));
}

void floating_activate(Shell& shell) {
    auto w = chat_or_floating(shell);
    if (!w) return;
    (void)w->set_ignore_cursor_events(false);
    (void)w->set_focusable(true);
    if (auto* native = w->native()) {
        (void)native->set_no_activate(false);
        (void)native->bring_to_front();
    }
}

void floating_deactivate(Shell& shell) {
    auto w = chat_or_floating(shell);
    if (!w) return;
    (void)w->set_focusable(false);
    if (auto* native = w->native()) (void)native->set_no_activate(true);
}

void apply_no_activate(Window& window) {
    auto* native = window.native();
    if (!native) return;
    if (native->set_no_activate(true)) log::debug(kLog, "floating: WS_EX_NOACTIVATE applied");
}

}  // namespace talvo::lib
