#pragma once
// The browser bridge: the shell of a machine without a display, and of the
// end-to-end tests. It serves the embedded front end on 127.0.0.1 and carries
// each window's commands and events over one WebSocket:
//
//   start   one line on standard output:
//           talvo bridge: http://127.0.0.1:<port>/?token=<token>
//   page    http://127.0.0.1:<port>/?token=<token>&window=<label>
//   socket  ws://127.0.0.1:<port>/ipc?window=<label>&token=<token>
//   call    {"id":n,"cmd":"name","args":{...}}
//   answer  {"id":n,"ok":true,"value":...} | {"id":n,"ok":false,"error":"text"}
//   event   {"event":"name","payload":...}
//
// Every request must name the bridge itself as its Host, exactly
// "127.0.0.1:<port>" (else 421), so a page of another name that resolves to
// this address (DNS rebinding) gets nothing. A socket needs the per-launch
// token, a label of an existing window and either no Origin (tools, tests) or
// the bridge's own origin; anything else is refused with 403 before the
// upgrade. The token appears nowhere but in the start line.
//
// Local processes without the token cannot crowd out the windows: window
// sockets have a limit of their own; other connections must send their
// request within a few seconds, and when too many are open the oldest of
// them makes room. Refusals are logged once, then counted. The windows exist whether or not a page shows them; they
// have no native window, no tray and no global shortcuts; the clipboard is
// the bridge's own. A page's own-window operations ("window:set-size", ...)
// are checked against the permission set and kept in its window's record.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

// A larger WebSocket message ends its connection. The pages write the whole,
// uncapped history list with each new record: 64 MiB holds well over 100,000
// records.
inline constexpr std::size_t kBridgeMaxMessageBytes = 64 * 1024 * 1024;
// Window sockets (the token shown) open at once: seven windows fit many times
// over; one more is refused with 503.
inline constexpr std::size_t kBridgeMaxWindowSockets = 64;
// Other connections open at once (page and asset requests, sockets not yet
// upgraded); at this many, a new one closes the oldest.
inline constexpr std::size_t kBridgeMaxPendingConnections = 64;
// A connection that has not sent a whole request (a first one, or the next on
// a kept-alive connection) within this is closed.
inline constexpr std::chrono::milliseconds kBridgeHeaderTimeout{5000};
// After a refusal is logged, later ones are only counted, and the count is
// logged once this much time has passed.
inline constexpr std::chrono::milliseconds kBridgeRefusalLogInterval{60000};
// Answers and events waiting for a page that stopped reading; beyond this its
// connection is closed rather than letting memory grow.
inline constexpr std::size_t kBridgeMaxQueuedBytes = 4 * kBridgeMaxMessageBytes;

struct BridgeOptions {
    // 0: a free port chosen by the system.
    std::uint16_t port = 0;
    // Receives the start line (without the line feed); by default it goes to
    // standard output.
    std::function<void(const std::string& line)> announce;
    // The application-data folder; by default the per-user one.
    std::optional<std::filesystem::path> app_data_dir;
    // End the application with status 0 on SIGINT or SIGTERM.
    bool exit_on_signals = true;
    // The permission set's JSON text, which grants the pages their own-window
    // operations; by default the embedded one.
    std::optional<std::string> permission_set_json;
    std::size_t max_message_bytes = kBridgeMaxMessageBytes;
    std::size_t max_queued_bytes = kBridgeMaxQueuedBytes;
    std::chrono::milliseconds header_timeout = kBridgeHeaderTimeout;
};

std::unique_ptr<Builder> make_bridge_builder(BridgeOptions options = {});

// Whether talvo runs the bridge: when asked with --bridge, or when neither
// DISPLAY nor WAYLAND_DISPLAY names a display to show windows on.
bool bridge_selected(std::span<const std::string_view> arguments, std::optional<std::string_view> display,
                     std::optional<std::string_view> wayland_display);
bool bridge_selected(int argc, char** argv);

}  // namespace talvo::platform::shell
