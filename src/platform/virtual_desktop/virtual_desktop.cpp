/*
 * Simulates a focused application, its keyboard and its pastes in memory. An input call logs its
 * line and meets any planned failure in step(), and on success changes the key state or the
 * focused text; a paste takes its text from the attached shell. Keys pressed through a context and
 * keys held by the user are tracked apart, because the user's can swallow what a context sends.
 * step(), receive(), paste_from() and act() rely on the caller holding the mutex.
 */
#include "platform/virtual_desktop/virtual_desktop.hpp"

#include <thread>

namespace talvo::platform::virtual_desktop {

using input::Key;

class VirtualDesktop::Context final : public input::InputContext {
public:
    explicit Context(std::shared_ptr<VirtualDesktop> desktop) : d_(std::move(desktop)) {}
    Result<void> press(Key key) override { return d_->key_down(key); }
    Result<void> release(Key key) override { return d_->key_up(key); }
    Result<void> click(Key key) override {
        // Locks here because step() and act() do not; the other overrides leave locking to the
        // desktop methods they call.
        std::lock_guard lock(d_->m_);
        auto r = d_->step("click", std::string(input::key_name(key)));
        if (r) d_->act(key);
        return r;
    }
    Result<void> type_text(std::string_view utf8) override { return d_->type(utf8); }

private:
    std::shared_ptr<VirtualDesktop> d_;
};

VirtualDesktop::VirtualDesktop(std::shared_ptr<shell::FakeShell> shell) : shell_(std::move(shell)) {}

VirtualDesktop::~VirtualDesktop() = default;

void VirtualDesktop::attach_shell(std::shared_ptr<shell::FakeShell> shell) {
    std::lock_guard lock(m_);
    shell_ = std::move(shell);
}

void VirtualDesktop::focus_on(focus::FocusedElement element) {
    std::lock_guard lock(m_);
    focused_ = std::move(element);
    automation_ = true;
    terminal_.reset();
}

void VirtualDesktop::focus_terminal(Terminal terminal) {
    std::lock_guard lock(m_);
    focused_ = {};
    focused_.terminal = terminal.accessible;
    // An empty value, not none: receive() drops text when there is no value, so the terminal could
    // collect nothing.
    focused_.value = std::string();
    // A terminal that is not accessible makes focused_element() fail, while field_text() still
    // shows what arrived.
    automation_ = terminal.accessible;
    terminal_ = std::move(terminal);
}

void VirtualDesktop::focus_edit(std::string text) {
    focus::FocusedElement e;
    e.control_type = focus::ControlType::Edit;
    e.text_edit_pattern = true;
    e.value = std::move(text);
    focus_on(std::move(e));
}

void VirtualDesktop::ignore_input(bool ignore) {
    std::lock_guard lock(m_);
    ignore_input_ = ignore;
}

void VirtualDesktop::automation_unavailable() {
    std::lock_guard lock(m_);
    automation_ = false;
}

void VirtualDesktop::fail(std::string step, std::string text, std::optional<int> times) {
    std::lock_guard lock(m_);
    // The key is a bare step ("press") or a whole log line (the step, a space, its argument).
    // Planning the same key again replaces the earlier failure; without `times` it stays in force.
    failures_[std::move(step)] = Failure{std::move(text), times};
}

void VirtualDesktop::hold_probes() {
    std::lock_guard lock(m_);
    probes_held_ = true;
}

void VirtualDesktop::release_probes() {
    {
        std::lock_guard lock(m_);
        probes_held_ = false;
    }
    // Held probes and held input wait on the same condition, so all waiters are woken and each
    // checks its own flag again.
    released_.notify_all();
}

void VirtualDesktop::hold_input() {
    std::lock_guard lock(m_);
    input_held_ = true;
}

void VirtualDesktop::release_input() {
    {
        std::lock_guard lock(m_);
        input_held_ = false;
    }
    released_.notify_all();
}

void VirtualDesktop::hold_modifier(bool held) {
    std::lock_guard lock(m_);
    user_modifier_ = held;
}

std::optional<bool> VirtualDesktop::modifiers_held() {
    std::lock_guard lock(m_);
    ++modifier_queries_;
    // Counts modifiers a context pressed and has not released as well as the user's own; keys from
    // hold_key() do not count.
    return user_modifier_ || control_down_ || shift_down_;
}

void VirtualDesktop::hold_key(std::string code, bool held) {
    std::lock_guard lock(m_);
    if (held) user_keys_.insert(std::move(code));
    else user_keys_.erase(code);
}

std::optional<bool> VirtualDesktop::keys_down(const std::vector<std::string>& codes) {
    std::lock_guard lock(m_);
    for (const auto& code : codes) {
        if (user_keys_.count(code) != 0) return true;
    }
    return false;
}

std::size_t VirtualDesktop::modifier_queries() const {
    std::lock_guard lock(m_);
    return modifier_queries_;
}

void VirtualDesktop::set_probe_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    probe_delay_ = delay;
}

std::vector<std::string> VirtualDesktop::log() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& e : log_) out.push_back(e.line);
    return out;
}

void VirtualDesktop::clear_log() {
    std::lock_guard lock(m_);
    log_.clear();
}

std::optional<std::string> VirtualDesktop::field_text() const {
    std::lock_guard lock(m_);
    return focused_.value;
}

std::size_t VirtualDesktop::count(std::string_view line) const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& e : log_) n += e.line == line;
    return n;
}

// The time of the first matching line since the log was last cleared; later repeats are not looked
// at.
std::optional<std::chrono::steady_clock::time_point> VirtualDesktop::logged_at(std::string_view line) const {
    std::lock_guard lock(m_);
    for (const auto& e : log_) {
        if (e.line == line) return e.at;
    }
    return std::nullopt;
}

// Logs before looking for a failure, so failed steps appear in the log too. The whole line is
// tried before the bare key, which lets a failure for one argument win over a general one.
Result<void> VirtualDesktop::step(const std::string& key, const std::string& args) {
    std::string line = args.empty() ? key : key + " " + args;
    log_.push_back({line, std::chrono::steady_clock::now()});
    const std::string* keys[] = {&line, &key};
    for (const std::string* k : keys) {
        auto it = failures_.find(*k);
        if (it == failures_.end()) continue;
        AppError e = AppError::injection(it->second.text);
        // With `times` 2 the first failure leaves 1 and the second reaches 0 and drops the entry,
        // so the third call succeeds. The error is built beforehand because erasing destroys its
        // text.
        if (it->second.remaining && --*it->second.remaining <= 0) failures_.erase(it);
        return e;
    }
    return {};
}

void VirtualDesktop::receive(std::string_view text) {
    if (focused_.value && !ignore_input_) *focused_.value += text;
}

// The application reads the selection as it is now, lag or not.
void VirtualDesktop::paste_from(std::optional<std::string> text, std::string_view what) {
    // Comes before the check for text, so a paste from an empty selection still counts as a fetch.
    if (shell_ && !ignore_input_) shell_->clipboard_fetched();
    if (!text) return;
    log_.push_back({std::string(what) + *text, std::chrono::steady_clock::now()});
    receive(*text);
}

void VirtualDesktop::act(Key key) {
    if (!user_keys_.empty()) return;  // the shortcut's grab has the keyboard
    // Control and Shift still register, so their state is right once the user lets go; other keys
    // do nothing.
    if (user_modifier_ && key != Key::Control && key != Key::Shift) return;  // another chord
    switch (key) {
        case Key::Control:
            control_down_ = true;
            return;
        case Key::Shift:
            shift_down_ = true;
            return;
        case Key::Return:
            receive("\n");
            return;
        case Key::V: {
            if (!control_down_) return receive(shift_down_ ? "V" : "v");
            // A terminal gets Control+V as the control character 0x16 (V is 0x56, and 0x56 & 0x1f
            // is 0x16). It pastes when Shift is down too and it supports that chord.
            if (terminal_ && !(shift_down_ && terminal_->control_shift_v)) return receive("\x16");
            return paste_from(shell_ ? shell_->clipboard() : std::nullopt, "paste ");
        }
        case Key::Insert: {
            if (!shift_down_) return;
            // Shift+Insert pastes PRIMARY in a terminal but the clipboard elsewhere, and the two
            // log different lines.
            if (terminal_) return paste_from(shell_ ? shell_->primary() : std::nullopt, "paste primary ");
            return paste_from(shell_ ? shell_->clipboard() : std::nullopt, "paste ");
        }
    }
}

Result<void> VirtualDesktop::key_down(Key key) {
    std::lock_guard lock(m_);
    auto r = step("press", std::string(input::key_name(key)));
    if (r) act(key);
    return r;
}

Result<void> VirtualDesktop::key_up(Key key) {
    std::lock_guard lock(m_);
    auto r = step("release", std::string(input::key_name(key)));
    // A release that failed leaves the modifier down, so modifiers_held() stays true and a
    // following V still counts as a chord.
    if (r && key == Key::Control) control_down_ = false;
    if (r && key == Key::Shift) shift_down_ = false;
    return r;
}

Result<void> VirtualDesktop::type(std::string_view text) {
    std::lock_guard lock(m_);
    auto r = step("type", std::string(text));
    // Text typed while the user holds a key or modifier is lost, yet the call succeeds and stays
    // in the log. Modifiers pressed by a context do not matter here.
    if (r && focused_.value && !ignore_input_ && !user_modifier_ && user_keys_.empty()) *focused_.value += text;
    return r;
}

Result<std::unique_ptr<input::InputContext>> VirtualDesktop::create_context() {
    std::unique_lock lock(m_);
    // Logged before the wait, so a test can see that the call has begun while input is held; a
    // planned failure is also used up now but returned after the release.
    auto r = step("create");
    released_.wait(lock, [&] { return !input_held_; });
    if (!r) return r.take_error();
    // shared_from_this() needs the desktop to be owned by a shared_ptr; the context then keeps it
    // alive.
    return std::unique_ptr<input::InputContext>(std::make_unique<Context>(shared_from_this()));
}

Result<focus::FocusedElement> VirtualDesktop::focused_element() {
    std::unique_lock lock(m_);
    auto r = step("probe");
    released_.wait(lock, [&] { return !probes_held_; });
    const auto delay = probe_delay_;
    if (delay.count() > 0) {
        // Sleeps unlocked so that other calls can go on meanwhile. The focus is read after the
        // delay, so a change made during it shows in the answer.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    if (!r) return r.take_error();
    if (!automation_) return AppError::injection(std::string(focus::kAutomationUnavailable));
    return focused_;
}

std::optional<focus::WindowClass> VirtualDesktop::focused_window_class() {
    std::lock_guard lock(m_);
    if (!terminal_) return std::nullopt;
    return terminal_->window_class;
}

}  // namespace talvo::platform::virtual_desktop
