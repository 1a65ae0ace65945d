#pragma once
// A panel's stand-in for a tray icon on a D-Bus session bus: it owns
// org.kde.StatusNotifierWatcher, so that an application's item registers
// with it, reads the item's menu through com.canonical.dbusmenu and clicks
// its entries the way a panel does. GLib's D-Bus stays in the .cpp file.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;

namespace talvo::test {

struct TrayMenuEntry {
    int id = 0;
    std::string label;
};

class TrayHost {
public:
    // On the session bus of the environment, or on the bus at `address`.
    explicit TrayHost(std::optional<std::string> address = std::nullopt);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The watcher's name was granted.
    bool owned();
    // The registered item as (bus name, object path).
    std::optional<std::pair<std::string, std::string>> item();

    // The registered item's menu path; empty when it cannot be read.
    std::string menu_path();
    // The top level of the item's menu; what fails is reported as a test failure.
    std::vector<TrayMenuEntry> menu_entries();
    void click(int entry_id);
    // The panel's middle click ("SecondaryActivate").
    void secondary_activate();

private:
    struct Calls;
    void run();

    std::optional<std::string> address_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    bool owned_ = false;
    std::optional<std::pair<std::string, std::string>> item_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace talvo::test
