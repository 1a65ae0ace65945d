#include "tools/builtin/open.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "runtime/task.hpp"
#include "tools/builtin/desktop_entry.hpp"
#include "tools/builtin/private_places.hpp"
#include "tools/declarations.hpp"

namespace talvo {
namespace {

namespace process = platform::process;

struct Alias {
    std::string_view name;
    std::string_view target;
};

// Compared whole and byte for byte: only the forms listed match.
constexpr Alias kAppAliases[] = {
    {"终端", "cmd"},          {"terminal", "cmd"},        {"Terminal", "cmd"},
    {"finder", "explorer"},   {"Finder", "explorer"},     {"文件管理", "explorer"},
    {"文件管理器", "explorer"}, {"文件浏览器", "explorer"}, {"设置", "ms-settings:"},
    {"settings", "ms-settings:"}, {"Settings", "ms-settings:"}, {"系统设置", "ms-settings:"},
    {"微信", "wechat"},       {"wechat", "wechat"},       {"WeChat", "wechat"},
    {"vscode", "code"},       {"VSCode", "code"},         {"VS Code", "code"},
    {"notepad", "notepad"},   {"textedit", "notepad"},    {"记事本", "notepad"},
    {"文本编辑器", "notepad"}, {"计算器", "calc"},          {"calculator", "calc"},
};

constexpr const char* kDesktopOpener = "xdg-open";

// The desktop's own programs for the alias targets named after Windows
// programs, the first found along PATH serving; the answers keep the names.
constexpr std::array<std::string_view, 5> kTerminals = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                        "xfce4-terminal", "xterm"};
constexpr std::array<std::string_view, 6> kSettings = {"gnome-control-center", "systemsettings",
                                                       "xfce4-settings-manager", "mate-control-center",
                                                       "cinnamon-settings", "lxqt-config"};
constexpr std::array<std::string_view, 6> kCalculators = {"gnome-calculator", "kcalc",     "galculator",
                                                          "mate-calc",        "qalculate-gtk", "xcalc"};
constexpr std::array<std::string_view, 8> kEditors = {"gnome-text-editor", "gedit", "kate", "kwrite",
                                                      "mousepad",          "xed",   "pluma", "featherpad"};

struct DesktopTarget {
    std::string_view target;
    std::span<const std::string_view> programs;  // empty: the file manager, on the home folder
};

constexpr std::array<DesktopTarget, 5> kDesktopTargets = {{
    {"cmd", kTerminals},
    {"explorer", {}},
    {"ms-settings:", kSettings},
    {"calc", kCalculators},
    {"notepad", kEditors},
}};

const DesktopTarget* desktop_target(std::string_view target) {
    for (const DesktopTarget& d : kDesktopTargets) {
        if (d.target == target) return &d;
    }
    return nullptr;
}

ToolOutcome launch_failed(std::string_view error) { return ToolOutcome::failure(fmt::format("failed to launch app: {}", error)); }

// Content types the desktop's opener would run rather than show, besides
// the executable ones: libraries, desktop entries, Java archives and Web
// Start files, Windows programs and installers, Flatpak's bundles.
constexpr const char* kRunnableTypes[] = {
    "application/x-sharedlib",       "application/x-desktop",       "application/x-java-archive",
    "application/x-java-jnlp-file",  "application/x-ms-dos-executable", "application/x-msdownload",
    "application/vnd.microsoft.portable-executable", "application/x-msi", "application/x-ms-shortcut",
    "application/x-bat",             "application/vnd.flatpak",     "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
};

// The database counts JavaScript's family (JSON among it) as executable;
// the opener shows those.
bool runnable_type(const char* type) {
    if (g_content_type_is_a(type, "application/x-executable") && !g_content_type_is_a(type, "application/ecmascript")) {
        return true;
    }
    return std::any_of(std::begin(kRunnableTypes), std::end(kRunnableTypes),
                       [&](const char* t) { return g_content_type_is_a(type, t); });
}

bool runnable_guess(const char* name, std::string_view head) {
    gchar* type = g_content_type_guess(name, reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
    const bool runnable = type && runnable_type(type);
    g_free(type);
    return runnable;
}

// Whether the regular file at `path` is a program by its content type, told
// by its name and, apart, by its first bytes (a name can hide what it
// holds). Programs, scripts and Windows programs are told without the
// database as well, and a desktop entry by its name. A file that cannot
// be read cannot be told, and counts as one.
bool runnable_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return true;
    std::string head(65536, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    if (head.starts_with("\x7f" "ELF") || head.starts_with("#!") || head.starts_with("MZ")) return true;
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return g_ascii_tolower(c); });
    if (lower.ends_with(".desktop")) return true;
    return runnable_guess(path.c_str(), {}) || runnable_guess(nullptr, head);
}

// What the desktop's opener may be handed: a web address, or a file or
// folder that is there, in no private place, and that nobody could run as
// a program, judged by its content type as well as by its x bits. A
// private place answers as what is not there: the opener would show it,
// and the answer would tell whether it is.
bool openable(const std::string& target, const PrivatePlaces* private_places) {
    if (target.starts_with("http://") || target.starts_with("https://")) return true;
    if (target.starts_with('-')) return false;  // xdg-open would take it for an option
    if (private_places && private_places->refuses_target(target)) return false;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 && !runnable_file(target);
}

ToolOutcome start_detached(const OpenToolContext& context, const std::vector<std::string>& argv,
                           const std::string& target) {
    if (auto started = context.launcher->start_detached(argv, context.environment); !started) {
        return launch_failed(started.error().detail());
    }
    return ToolOutcome::success(fmt::format("Launched app: {}", target));
}

// `what` handed to xdg-open, answered by its exit status under `target`.
ToolOutcome open_with_desktop(const OpenToolContext& context, const std::string& what, const std::string& target) {
    process::Launcher& launcher = *context.launcher;
    if (!launcher.find_program(kDesktopOpener, context.environment)) return launch_failed("program not found");
    auto ran = launcher.run({kDesktopOpener, what}, context.environment);
    if (!ran) return launch_failed(ran.error().detail());
    const int code = ran->signal != 0 ? 128 + ran->signal : ran->exit_code;
    if (code != 0) return ToolOutcome::failure(fmt::format("Failed to launch app '{}' (exit code {})", target, code));
    return ToolOutcome::success(fmt::format("Launched app: {}", target));
}

// Applications only: what the alias table or an installed desktop entry
// names is started, and the desktop's opener gets web addresses and files
// that are no programs. A program that is merely on PATH (poweroff, say)
// is not an application the model may start.
ToolOutcome launch_app(const OpenToolContext& context, const std::string& target, bool aliased) {
    if (holds_nul(target)) return launch_failed(kNulByteText);
    process::Launcher& launcher = *context.launcher;
    const process::Environment& env = context.environment;
    if (const DesktopTarget* desktop = desktop_target(target)) {
        if (desktop->programs.empty()) return open_with_desktop(context, env.get("HOME").value_or("/"), target);
        for (std::string_view program : desktop->programs) {
            if (launcher.find_program(std::string(program), env)) {
                return start_detached(context, {std::string(program)}, target);
            }
        }
        return launch_failed("program not found");
    }
    auto exists = [&](const std::string& program) { return launcher.find_program(program, env).ok(); };
    if (auto entry = find_desktop_entry(target, env, exists)) return start_detached(context, entry->argv, target);
    if (aliased && exists(target)) return start_detached(context, {target}, target);
    if (openable(target, context.private_places.get())) return open_with_desktop(context, target, target);
    return launch_failed("program not found");
}

constexpr const char* kUnseenReason = "无法查看将启动的程序";

// The card of a start that would run a desktop entry the user's own folders
// hold (talvo's tools may have written it a moment ago) or one whose command
// runs a shell or interpreter: the entry's file and the command it runs.
// None for anything else, the system's applications among it.
std::optional<CallCard> card_of_entry(const DesktopEntry& entry, const OpenToolContext& context,
                                      const std::string& heading) {
    std::string reason;
    if (users_own_entry(entry, context.environment)) reason = "此桌面项不是系统安装的";
    if (entry.interpreted) reason += std::string(reason.empty() ? "" : "；") + "此桌面项运行 shell 或解释器";
    if (reason.empty()) return std::nullopt;
    return CallCard{std::move(reason),
                    fmt::format("{}\n桌面项: {}\n命令: {}", heading, entry.file, command_line(entry.argv))};
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

// The file of the desktop entry the desktop's opener would start for `what`
// (an address, or a file or folder on the disk): the default application
// for the address's scheme or for the file's content type, from the user's
// mimeapps.list first. None when no entry can be told.
std::optional<std::string> default_handler_file(const std::string& what) {
    Owned<GAppInfo> app;
    // Only web addresses are handed on as addresses; anything else is a path.
    if (what.starts_with("http://") || what.starts_with("https://")) {
        app.reset(g_app_info_get_default_for_uri_scheme(what.substr(0, what.find(':')).c_str()));
    } else {
        Owned<GFile> file(g_file_new_for_path(what.c_str()));
        Owned<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
        const char* type =
            info ? g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE) : nullptr;
        if (type) app.reset(g_app_info_get_default_for_type(type, FALSE));
    }
    if (!app || !G_IS_DESKTOP_APP_INFO(app.get())) return std::nullopt;
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app.get()));
    if (!file) return std::nullopt;
    return std::string(file);
}

// The card of handing `what` to the desktop's opener, judged by the entry
// it would start as open_app judges a start by name.
std::optional<CallCard> handler_card(const OpenToolContext& context, const std::string& heading,
                                     const std::string& what) {
    const auto file = default_handler_file(what);
    if (!file) return std::nullopt;
    const auto entry = read_desktop_entry(*file);
    if (!entry) return CallCard{kUnseenReason, fmt::format("{}\n桌面项: {}", heading, *file)};
    return card_of_entry(*entry, context, heading);
}

// The card of what launch_app would do with `target`, looked at in the
// same order: the entry it starts, or the handler of what the opener gets.
std::optional<CallCard> entry_card(const OpenToolContext& context, const std::string& name, const std::string& target,
                                   bool aliased) {
    if (holds_nul(target)) return std::nullopt;
    const process::Environment& env = context.environment;
    if (const DesktopTarget* desktop = desktop_target(target)) {
        if (!desktop->programs.empty()) return std::nullopt;
        return handler_card(context, name, env.get("HOME").value_or("/"));
    }
    process::Launcher& launcher = *context.launcher;
    auto exists = [&](const std::string& program) { return launcher.find_program(program, env).ok(); };
    if (auto entry = find_desktop_entry(target, env, exists)) return card_of_entry(*entry, context, name);
    if (aliased && exists(target)) return std::nullopt;
    if (openable(target, context.private_places.get())) return handler_card(context, name, target);
    return std::nullopt;
}

class OpenAppTool final : public DeclaredTool {
public:
    explicit OpenAppTool(OpenToolContext context)
        : DeclaredTool(builtin_tool_declaration("open_app")), context_(std::move(context)) {}

    runtime::Task<std::optional<CallCard>> card_for(const json::Value& args) const override {
        const std::string* name = string_argument(args, "name");
        if (!name) co_return std::nullopt;
        auto job = [context = context_, name = *name] {
            const std::string_view trimmed = trim_white_space(name);
            return entry_card(context, name, resolve_app_alias(trimmed), is_app_alias(trimmed));
        };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        // What could not be looked at is asked about.
        if (!joined) co_return CallCard{kUnseenReason, *name};
        co_return std::move(joined).value();
    }

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* name = string_argument(args, "name");
        if (!name) co_return ToolOutcome::failure("missing 'name' parameter");
        const std::string_view trimmed = trim_white_space(*name);
        std::string target = resolve_app_alias(trimmed);
        const bool aliased = is_app_alias(trimmed);
        auto job = [context = context_, target = std::move(target), aliased] {
            return launch_app(context, target, aliased);
        };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined) co_return launch_failed("background task failed");
        co_return std::move(joined).value();
    }

private:
    OpenToolContext context_;
};

class OpenUrlTool final : public DeclaredTool {
public:
    explicit OpenUrlTool(OpenToolContext context)
        : DeclaredTool(builtin_tool_declaration("open_url")), context_(std::move(context)) {}

    // The opener starts the address's default application, which may be an
    // entry as open_app would ask about.
    runtime::Task<std::optional<CallCard>> card_for(const json::Value& args) const override {
        const std::string* url = string_argument(args, "url");
        if (!url) co_return std::nullopt;
        std::string target = resolve_url_target(*url);
        if (address_refusal(target)) co_return std::nullopt;
        auto job = [context = context_, target] { return handler_card(context, target, target); };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined) co_return CallCard{kUnseenReason, std::move(target)};
        co_return std::move(joined).value();
    }

    // Answers as soon as the opener has started; nothing waits for it.
    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* url = string_argument(args, "url");
        if (!url) co_return ToolOutcome::failure("missing 'url' parameter");
        const std::string target = resolve_url_target(*url);
        if (auto refused = address_refusal(target)) {
            co_return ToolOutcome::failure(fmt::format("failed to open: {}", *refused));
        }
        if (auto opened = context_.opener->open(target); !opened) {
            co_return ToolOutcome::failure(fmt::format("failed to open: {}", opened.error().detail()));
        }
        co_return ToolOutcome::success(fmt::format("Opened URL: {}", target));
    }

private:
    OpenToolContext context_;
};

}  // namespace

bool is_app_alias(std::string_view trimmed_name) {
    return std::any_of(std::begin(kAppAliases), std::end(kAppAliases),
                       [&](const Alias& a) { return a.name == trimmed_name; });
}

std::string resolve_app_alias(std::string_view trimmed_name) {
    for (const Alias& a : kAppAliases) {
        if (a.name == trimmed_name) return std::string(a.target);
    }
    return std::string(trimmed_name);
}

std::vector<std::unique_ptr<Tool>> make_open_tools(OpenToolContext context) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<OpenUrlTool>(context));
    tools.push_back(std::make_unique<OpenAppTool>(std::move(context)));
    return tools;
}

}  // namespace talvo
