#include "platform/shell/fake_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace talvo::platform::shell {

namespace {

std::string yes_no(bool b) { return b ? "true" : "false"; }
std::string size_text(LogicalSize s) { return fmt::format("{}x{}", s.width, s.height); }
std::string colour_text(Rgba c) { return fmt::format("{},{},{},{}", c.r, c.g, c.b, c.a); }

}  // namespace

class FakeShell::FakeNative final : public NativeWindow {
public:
    FakeNative(FakeShell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
    Result<void> show_no_activate() override {
        return act("show_no_activate", [](FakeWindowState& s) { s.visible = true; });
    }
    Result<void> hide() override {
        return act("hide", [](FakeWindowState& s) { s.visible = false; });
    }
    Result<void> set_no_activate(bool on) override {
        return act("set_no_activate", [on](FakeWindowState& s) { s.no_activate = on; }, yes_no(on));
    }
    Result<void> bring_to_front() override {
        return act("bring_to_front", [](FakeWindowState& s) { s.focused = true; });
    }

private:
    template <class F>
    Result<void> act(const char* op, F effect, const std::string& args = {}) {
        std::lock_guard lock(shell_->m_);
        auto r = shell_->record(fmt::format("window {} native {}", label_, op), args);
        if (r) effect(shell_->states_[label_]);
        return r;
    }
    FakeShell* shell_;
    std::string label_;
};

class FakeShell::FakeWindow final : public Window {
public:
    FakeWindow(FakeShell* shell, std::string label) : shell_(shell), label_(std::move(label)), native_(shell, label_) {}

    const std::string& label() const override { return label_; }

    Result<bool> is_visible() override {
        return query<bool>("is_visible", [](const FakeWindowState& s) { return s.visible; });
    }
    Result<PhysicalSize> outer_size() override {
        return query<PhysicalSize>("outer_size", [](const FakeWindowState& s) { return s.outer_size; });
    }
    Result<std::optional<Monitor>> primary_monitor() override {
        return query<std::optional<Monitor>>("primary_monitor",
                                             [](const FakeWindowState& s) { return s.primary_monitor; });
    }
    Result<void> set_size(LogicalSize size) override {
        return act("set_size", size_text(size), [&](FakeWindowState& s) { s.size = size; });
    }
    Result<void> set_position(PhysicalPosition p) override {
        return act("set_position", fmt::format("{},{}", p.x, p.y), [&](FakeWindowState& s) { s.position = p; });
    }
    Result<void> set_focusable(bool on) override {
        return act("set_focusable", yes_no(on), [&](FakeWindowState& s) { s.focusable = on; });
    }
    Result<void> set_ignore_cursor_events(bool on) override {
        return act("set_ignore_cursor_events", yes_no(on), [&](FakeWindowState& s) { s.ignore_cursor_events = on; });
    }
    Result<void> show() override {
        return act("show", {}, [](FakeWindowState& s) { s.visible = true; });
    }
    Result<void> hide() override {
        return act("hide", {}, [](FakeWindowState& s) { s.visible = false; });
    }
    Result<void> minimize() override {
        return act("minimize", {}, [](FakeWindowState& s) { s.minimized = true; });
    }
    Result<void> unminimize() override {
        return act("unminimize", {}, [](FakeWindowState& s) { s.minimized = false; });
    }
    Result<void> set_focus() override {
        return act("set_focus", {}, [](FakeWindowState& s) { s.focused = true; });
    }
    Result<void> set_shadow(bool on) override {
        return act("set_shadow", yes_no(on), [&](FakeWindowState& s) { s.shadow = on; });
    }
    Result<void> set_background_color(Rgba c) override {
        return act("set_background_color", colour_text(c), [&](FakeWindowState& s) { s.background = c; });
    }
    Result<void> set_webview_background_color(Rgba c) override {
        return act("set_webview_background_color", colour_text(c),
                   [&](FakeWindowState& s) { s.webview_background = c; });
    }
    Result<void> load_page() override {
        return act("load_page", {}, [](FakeWindowState&) {});
    }
    NativeWindow* native() override {
        std::lock_guard lock(shell_->m_);
        shell_->calls_.push_back(fmt::format("window {} native", label_));
        return shell_->states_[label_].has_native ? &native_ : nullptr;
    }

private:
    template <class T, class F>
    Result<T> query(const char* op, F read) {
        std::lock_guard lock(shell_->m_);
        auto r = shell_->record(fmt::format("window {} {}", label_, op));
        if (!r) return r.take_error();
        return read(shell_->states_[label_]);
    }
    template <class F>
    Result<void> act(const char* op, const std::string& args, F effect) {
        std::lock_guard lock(shell_->m_);
        auto r = shell_->record(fmt::format("window {} {}", label_, op), args);
        if (r) effect(shell_->states_[label_]);
        return r;
    }

    FakeShell* shell_;
    std::string label_;
    FakeNative native_;
};

FakeShell::FakeShell() = default;
FakeShell::~FakeShell() = default;

Result<void> FakeShell::record(const std::string& key, const std::string& args) {
    std::string line = args.empty() ? key : key + " " + args;
    calls_.push_back(line);
    const std::string* keys[] = {&line, &key};
    for (const std::string* k : keys) {
        auto it = failures_.find(*k);
        if (it == failures_.end()) continue;
        Failure& f = it->second;
        IoError e = IoError::other(f.text);
        if (f.remaining && --*f.remaining <= 0) failures_.erase(it);
        return e;
    }
    return {};
}

// ---- Script ----

void FakeShell::add_window(std::string label, FakeWindowState state) {
    std::lock_guard lock(m_);
    states_[label] = state;
    windows_[label] = std::make_shared<FakeWindow>(this, label);
}

void FakeShell::add_tray_icon(std::string id) {
    std::lock_guard lock(m_);
    tray_icons_[std::move(id)];
}

void FakeShell::fail(std::string call, std::string text, std::optional<int> times) {
    std::lock_guard lock(m_);
    failures_[std::move(call)] = Failure{std::move(text), times};
}

void FakeShell::set_clipboard(std::optional<std::string> text, bool secret) {
    std::lock_guard lock(m_);
    clipboard_ = std::move(text);
    clipboard_secret_ = secret;
    clipboard_non_text_.reset();
    clipboard_stale_reads_left_ = 0;
    if (owner_changes_) ++*owner_changes_;
}

void FakeShell::set_primary(std::optional<std::string> text, bool secret) {
    std::lock_guard lock(m_);
    primary_.reset();
    if (text) primary_ = ClipboardText{std::move(*text), secret};
}

void FakeShell::set_clipboard_non_text(std::string kind) {
    std::lock_guard lock(m_);
    clipboard_.reset();
    clipboard_non_text_ = std::move(kind);
    clipboard_stale_reads_left_ = 0;
    if (owner_changes_) ++*owner_changes_;
}

void FakeShell::count_clipboard_fetches() {
    std::lock_guard lock(m_);
    if (!clipboard_fetches_) clipboard_fetches_ = 0;
}

void FakeShell::clipboard_fetched() {
    std::lock_guard lock(m_);
    if (clipboard_fetches_) ++*clipboard_fetches_;
}

void FakeShell::set_offers_held(std::optional<bool> held) {
    std::lock_guard lock(m_);
    offers_held_ = held;
}

void FakeShell::count_owner_changes() {
    std::lock_guard lock(m_);
    if (!owner_changes_) owner_changes_ = 0;
}

std::optional<std::uint64_t> FakeShell::clipboard_owner_changes() {
    std::lock_guard lock(m_);
    return owner_changes_;
}

std::optional<bool> FakeShell::offers_held(bool) {
    std::lock_guard lock(m_);
    return offers_held_;
}

int FakeShell::clipboard_fetch_queries() const {
    std::lock_guard lock(m_);
    return clipboard_fetch_queries_;
}

std::optional<std::uint64_t> FakeShell::clipboard_fetches() {
    std::lock_guard lock(m_);
    ++clipboard_fetch_queries_;
    return clipboard_fetches_;
}

void FakeShell::after_clipboard_write(std::string text, std::function<void()> act) {
    std::lock_guard lock(m_);
    after_write_.emplace(std::move(text), std::move(act));
}

void FakeShell::lag_clipboard_reads(int reads) {
    std::lock_guard lock(m_);
    clipboard_lag_reads_ = reads;
}

void FakeShell::set_main_thread_mode(MainThreadMode mode) {
    std::lock_guard lock(m_);
    main_thread_mode_ = mode;
}

void FakeShell::answer_dialog(std::optional<std::filesystem::path> chosen) {
    std::lock_guard lock(m_);
    dialog_answers_.push_back(std::move(chosen));
}

void FakeShell::set_app_data_dir(std::filesystem::path dir) {
    std::lock_guard lock(m_);
    app_data_dir_ = std::move(dir);
}

// ---- Observe ----

std::vector<std::string> FakeShell::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

void FakeShell::clear_calls() {
    std::lock_guard lock(m_);
    calls_.clear();
    emits_.clear();
}

std::vector<FakeShell::Emit> FakeShell::emits() const {
    std::lock_guard lock(m_);
    return emits_;
}

FakeWindowState FakeShell::window_state(std::string_view label) const {
    std::lock_guard lock(m_);
    auto it = states_.find(label);
    return it == states_.end() ? FakeWindowState{} : it->second;
}

std::vector<MenuItem> FakeShell::tray_menu(std::string_view tray_id) const {
    std::lock_guard lock(m_);
    auto it = tray_icons_.find(tray_id);
    return it == tray_icons_.end() ? std::vector<MenuItem>{} : it->second;
}

std::vector<Shortcut> FakeShell::registered_shortcuts() const {
    std::lock_guard lock(m_);
    std::vector<Shortcut> out;
    for (const auto& r : shortcuts_) out.push_back(r.shortcut);
    return out;
}

std::optional<std::string> FakeShell::clipboard() const {
    std::lock_guard lock(m_);
    return clipboard_;
}

bool FakeShell::clipboard_secret() const {
    std::lock_guard lock(m_);
    return clipboard_secret_;
}

std::optional<std::string> FakeShell::primary() const {
    std::lock_guard lock(m_);
    if (!primary_) return std::nullopt;
    return primary_->text;
}

bool FakeShell::primary_secret() const {
    std::lock_guard lock(m_);
    return primary_ && primary_->secret;
}

std::optional<std::string> FakeShell::clipboard_non_text() const {
    std::lock_guard lock(m_);
    return clipboard_non_text_;
}

bool FakeShell::autostart() const {
    std::lock_guard lock(m_);
    return autostart_;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(m_);
    return exit_code_;
}

// ---- Drive ----

bool FakeShell::press_shortcut(const Shortcut& shortcut, KeyState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(m_);
        auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(),
                               [&](const Registered& r) { return r.shortcut == shortcut; });
        if (it == shortcuts_.end()) return false;
        const bool down = state == KeyState::Pressed;
        if (it->down == down) return false;  // a repeat of the state the keys are in
        it->down = down;
        handler = it->handler;
    }
    if (!handler) return false;
    handler(shortcut, state);
    return true;
}

void FakeShell::tray_icon_event(std::string_view tray_id, const TrayIconEvent& event) {
    std::function<void(const TrayIconEvent&)> handler;
    {
        std::lock_guard lock(m_);
        auto it = tray_handlers_.find(tray_id);
        if (it != tray_handlers_.end()) handler = it->second;
    }
    if (handler) handler(event);
}

void FakeShell::menu_event(std::string_view item_id) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(m_);
        handler = menu_handler_;
    }
    if (handler) handler(item_id);
}

void FakeShell::request_close(std::string_view label) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(m_);
        handler = close_handler_;
    }
    if (handler) {
        handler(label);
    } else if (auto w = window(label)) {
        (void)w->hide();
    }
}

void FakeShell::destroy_window(std::string_view label) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(m_);
        windows_.erase(std::string(label));
        handler = gone_handler_;
    }
    if (handler) handler(label);
}

void FakeShell::on_window_gone(std::function<void(std::string_view)> handler) {
    std::lock_guard lock(m_);
    gone_handler_ = std::move(handler);
}

std::size_t FakeShell::run_main_thread_tasks() {
    std::size_t n = 0;
    for (;;) {
        std::function<void()> fn;
        bool drop = false;
        {
            std::lock_guard lock(m_);
            if (main_thread_.empty() || main_thread_mode_ == MainThreadMode::Hold) return n;
            fn = std::move(main_thread_.front());
            main_thread_.pop_front();
            drop = main_thread_mode_ == MainThreadMode::Drop;
            if (drop) calls_.push_back("main_thread drop");
        }
        if (drop) {
            fn = nullptr;  // destroyed unrun, outside the lock: its captures may call back
            continue;
        }
        fn();
        ++n;
    }
}

// ---- Shell ----

std::optional<WindowDefinition> FakeShell::created_definition(std::string_view label) const {
    std::lock_guard lock(m_);
    auto it = created_.find(label);
    if (it == created_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Window> FakeShell::window(std::string_view label) {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> FakeShell::create_window(const WindowDefinition& d) {
    std::lock_guard lock(m_);
    auto r = record("create_window", d.label);
    if (!r) return r.take_error();
    created_[d.label] = d;
    auto& w = windows_[d.label];
    if (!w) {
        FakeWindowState s;
        s.visible = d.visible;
        s.size = d.inner_size;
        states_[d.label] = s;
        w = std::make_shared<FakeWindow>(this, d.label);
    }
    return std::shared_ptr<Window>(w);
}

Result<void> FakeShell::emit(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(m_);
    auto r = record(fmt::format("emit {}", event), std::string(payload_json));
    if (r) emits_.push_back({std::string(event), std::string(payload_json)});
    return r;
}

bool FakeShell::has_tray_icon(std::string_view id) {
    std::lock_guard lock(m_);
    return tray_icons_.contains(id);
}

bool FakeShell::tray_shown() {
    std::lock_guard lock(m_);
    return tray_shown_.value_or(!tray_icons_.empty());
}

void FakeShell::set_tray_shown(bool shown) {
    {
        std::lock_guard lock(m_);
        tray_shown_ = shown;
    }
    (void)emit(kTrayShownEvent, shown ? R"({"shown":true})" : R"({"shown":false})");
}

Result<void> FakeShell::set_tray_menu(std::string_view tray_id, const std::vector<MenuItem>& items) {
    std::lock_guard lock(m_);
    std::string listed;
    for (const auto& item : items) listed += (listed.empty() ? "" : ",") + item.id + ":" + item.label;
    auto r = record(fmt::format("tray {} set_menu", tray_id), listed);
    if (!r) return r;
    auto it = tray_icons_.find(tray_id);
    if (it == tray_icons_.end()) return IoError::other(fmt::format("no tray icon {}", tray_id));
    it->second = items;
    return {};
}

void FakeShell::on_tray_icon_event(std::string_view tray_id, std::function<void(const TrayIconEvent&)> handler) {
    std::lock_guard lock(m_);
    calls_.push_back(fmt::format("tray {} on_event", tray_id));
    tray_handlers_[std::string(tray_id)] = std::move(handler);
}

void FakeShell::on_menu_event(std::function<void(std::string_view)> handler) {
    std::lock_guard lock(m_);
    calls_.push_back("menu on_event");
    menu_handler_ = std::move(handler);
}

void FakeShell::on_close_requested(std::function<void(std::string_view)> handler) {
    std::lock_guard lock(m_);
    calls_.push_back("window on_close_requested");
    close_handler_ = std::move(handler);
}

Result<void> FakeShell::unregister_all_shortcuts() {
    std::lock_guard lock(m_);
    auto r = record("shortcut unregister_all");
    if (r) shortcuts_.clear();
    return r;
}

Result<void> FakeShell::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    std::lock_guard lock(m_);
    auto r = record("shortcut register", to_string(shortcut));
    if (r) shortcuts_.push_back({shortcut, std::move(handler)});
    return r;
}

Result<std::string> FakeShell::read_clipboard_text() {
    std::lock_guard lock(m_);
    auto r = record("clipboard read");
    if (!r) return r.take_error();
    const std::optional<std::string>* seen = &clipboard_;
    if (clipboard_stale_reads_left_ > 0) {
        --clipboard_stale_reads_left_;
        seen = &clipboard_stale_;
    }
    if (!*seen) return IoError::other("The clipboard contents were not available in the requested format");
    return **seen;
}

Result<ClipboardText> FakeShell::read_clipboard() {
    std::lock_guard lock(m_);
    auto r = record("clipboard read");
    if (!r) return r.take_error();
    const std::optional<std::string>* seen = &clipboard_;
    bool secret = clipboard_secret_;
    if (clipboard_stale_reads_left_ > 0) {
        --clipboard_stale_reads_left_;
        seen = &clipboard_stale_;
        secret = false;
    }
    if (!*seen) return IoError::other("The clipboard contents were not available in the requested format");
    return ClipboardText{**seen, secret};
}

Result<void> FakeShell::write_clipboard_text(std::string_view text) {
    std::function<void()> act;
    Result<void> written;
    {
        std::lock_guard lock(m_);
        written = write_clipboard_locked(text, false);
        if (written && after_write_ && after_write_->first == text) {
            act = std::move(after_write_->second);
            after_write_.reset();
        }
    }
    if (act) act();
    return written;
}

Result<void> FakeShell::write_clipboard(const ClipboardText& content) {
    std::lock_guard lock(m_);
    return write_clipboard_locked(content.text, content.secret);
}

Result<ClipboardText> FakeShell::read_primary_selection() {
    std::lock_guard lock(m_);
    auto r = record("primary read");
    if (!r) return r.take_error();
    if (!primary_) return IoError::other("the primary selection holds no text");
    return *primary_;
}

Result<void> FakeShell::write_primary_selection(const ClipboardText& content) {
    std::lock_guard lock(m_);
    auto r = record("primary write", content.text);
    if (r) primary_ = content;
    return r;
}

Result<void> FakeShell::write_clipboard_locked(std::string_view text, bool secret) {
    auto r = record("clipboard write", std::string(text));
    if (!r) return r;
    clipboard_stale_ = clipboard_;
    clipboard_stale_reads_left_ = clipboard_lag_reads_;
    clipboard_ = std::string(text);
    clipboard_secret_ = secret;
    if (owner_changes_) ++*owner_changes_;
    clipboard_non_text_.reset();
    return r;
}

void FakeShell::save_file_dialog(const SaveDialogOptions& options,
                                 std::function<void(std::optional<std::filesystem::path>)> answer) {
    std::optional<std::filesystem::path> chosen;
    {
        std::lock_guard lock(m_);
        std::string filters;
        for (const auto& f : options.filters) {
            filters += " [" + f.name + ":";
            for (const auto& e : f.extensions) filters += (filters.back() == ':' ? "" : ",") + e;
            filters += "]";
        }
        calls_.push_back("dialog save " + options.file_name + filters);
        if (!dialog_answers_.empty()) {
            chosen = std::move(dialog_answers_.front());
            dialog_answers_.pop_front();
        }
    }
    answer(std::move(chosen));
}

Result<void> FakeShell::set_autostart(bool enabled) {
    std::lock_guard lock(m_);
    auto r = record("autostart set", yes_no(enabled));
    if (r) autostart_ = enabled;
    return r;
}

Result<bool> FakeShell::autostart_enabled() {
    std::lock_guard lock(m_);
    auto r = record("autostart get");
    if (!r) return r.take_error();
    return autostart_;
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
    std::lock_guard lock(m_);
    auto r = record("app_data_dir");
    if (!r) return r.take_error();
    return app_data_dir_;
}

Result<void> FakeShell::run_on_main_thread(std::function<void()> fn) {
    std::lock_guard lock(m_);
    auto r = record("main_thread queue");
    if (r) main_thread_.push_back(std::move(fn));
    return r;
}

void FakeShell::exit(int code) {
    std::lock_guard lock(m_);
    calls_.push_back(fmt::format("exit {}", code));
    if (!exit_code_) exit_code_ = code;
}

// ---- Builder ----

namespace {

class FakeApp final : public App {
public:
    FakeApp(std::shared_ptr<FakeShell> shell, SetupHook setup, std::shared_ptr<std::vector<RunEvent>> events)
        : shell_(std::move(shell)), setup_(std::move(setup)), events_(std::move(events)) {}

    Shell& shell() override { return *shell_; }

    Result<int> run(RunEventHandler on_event) override {
        auto note = [&](RunEvent e) {
            events_->push_back(e);
            if (on_event) on_event(*shell_, e);
        };
        if (setup_) {
            auto r = setup_(*shell_);
            if (!r) return r.take_error();
        }
        note(RunEvent::Ready);
        shell_->run_main_thread_tasks();
        note(RunEvent::ExitRequested);
        note(RunEvent::Exit);
        return shell_->exit_code().value_or(0);
    }

private:
    std::shared_ptr<FakeShell> shell_;
    SetupHook setup_;
    std::shared_ptr<std::vector<RunEvent>> events_;
};

}  // namespace

void FakeBuilder::add_plugin(Plugin plugin) { plugins_.push_back(plugin); }
void FakeBuilder::on_setup(SetupHook hook) { setup_ = std::move(hook); }
void FakeBuilder::on_command(CommandHandler handler) { command_ = std::move(handler); }
void FakeBuilder::fail_build(std::string text) { build_failure_ = std::move(text); }
std::vector<RunEvent> FakeBuilder::run_events() const { return *run_events_; }

Result<std::unique_ptr<App>> FakeBuilder::build(Context context) {
    if (build_failure_) return IoError::other(*build_failure_);
    shell_ = std::make_shared<FakeShell>();
    for (const auto& d : context.windows) {
        FakeWindowState s;
        s.visible = false;  // every window starts hidden
        s.size = d.inner_size;
        s.shadow = d.shadow;
        shell_->add_window(d.label, s);
    }
    if (context.tray_icon_id) shell_->add_tray_icon(*context.tray_icon_id);
    context_ = std::move(context);
    return std::unique_ptr<App>(std::make_unique<FakeApp>(shell_, setup_, run_events_));
}

}  // namespace talvo::platform::shell
