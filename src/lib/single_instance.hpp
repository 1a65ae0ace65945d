#pragma once
// One talvo per data folder. Two processes on one folder would each hold
// their own live settings and write the whole file over the other's, empty
// each other's log and fight over the hotkeys; so the first start locks the
// folder before anything is read or written (flock on "talvo.lock", which
// the kernel lets go of however the process ends) and listens on a socket
// in the runtime folder named after the data folder. A second start on the
// same folder asks the first to show its main window and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvo::lib {

inline constexpr const char* kInstanceLockFile = "talvo.lock";

class InstanceLock;

struct InstanceClaim {
    // The first start holds this for its whole life; none where the folder
    // cannot be made (the setup step says why). A lock file that cannot be
    // opened or locked ends the start (status 1, the line says why) unless a
    // talvo listening for the folder showed its window.
    std::unique_ptr<InstanceLock> lock;
    // Set when this start must end here, with that status and that line for
    // the user: 0 when the running talvo showed its window.
    std::optional<int> exit_status;
    std::string line;
};

// The socket a start on `data_dir` listens on or calls: in `runtime_dir`
// when the name fits a socket address, else in a folder of this user's own
// under /tmp.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir,
                                           const std::optional<std::filesystem::path>& runtime_dir);

// Takes the data folder's lock, or reaches the talvo that holds it.
// `runtime_dir`: XDG_RUNTIME_DIR when it names a folder.
InstanceClaim claim_data_folder(const std::filesystem::path& data_dir,
                                const std::optional<std::filesystem::path>& runtime_dir);

class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Answers second starts from now on: `show` runs on the listening
    // thread for each and answers whether the window was brought up.
    void serve(std::function<bool()> show);
    // No more answers; `show` is not called after this returns.
    void stop_serving();

    struct Parts;
    explicit InstanceLock(std::unique_ptr<Parts> parts);

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace talvo::lib
