// The user's path on Linux: a symbolic link $HOME/.local/bin/<name> to the
// program. The link is ours only while it leads exactly to that program; a
// file, a folder or a link elsewhere belongs to someone else and stays.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/user_path/user_path.hpp"

namespace talvo::platform::user_path {

namespace {

namespace fs = std::filesystem;

AppError write_error(std::string_view reason) { return AppError::feishu(fmt::format("write PATH: {}", reason)); }

enum class Place { Free, Ours, Taken };

// What stands at `link`, or the system's error when that cannot be told.
Result<Place> look(const fs::path& link, const fs::path& program) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
        if (errno == ENOENT) return Place::Free;
        return write_error(IoError::from_errno(errno).text);
    }
    if (!S_ISLNK(st.st_mode)) return Place::Taken;
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return write_error(IoError::from_errno(ec.value()).text);
    return target == program ? Place::Ours : Place::Taken;
}

class LinuxUserPath final : public UserPath {
public:
    explicit LinuxUserPath(std::optional<fs::path> home) : home_(std::move(home)) {}

    Result<void> add(const fs::path& program) override {
        auto folder = this->folder();
        if (!folder) return folder.take_error();
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) return open_error(*folder, IoError::from_errno(ec.value()).text);
        const fs::path link = *folder / program.filename();
        // A second look covers a link someone made between our look and ours.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto place = look(link, program);
            if (!place) return place.take_error();
            if (*place == Place::Ours) return {};
            if (*place == Place::Taken) {
                return write_error(fmt::format("{} is another program's entry; left as it is", link.string()));
            }
            if (::symlink(program.c_str(), link.c_str()) == 0) return {};
            if (errno != EEXIST) return write_error(IoError::from_errno(errno).text);
        }
        return write_error(fmt::format("{} keeps changing", link.string()));
    }

    Result<void> remove(const fs::path& program) override {
        auto folder = this->folder();
        if (!folder) return folder.take_error();
        const fs::path link = *folder / program.filename();
        auto place = look(link, program);
        if (!place) return place.take_error();
        if (*place != Place::Ours) return {};
        if (::unlink(link.c_str()) != 0 && errno != ENOENT) return write_error(IoError::from_errno(errno).text);
        return {};
    }

private:
    static AppError open_error(const fs::path& folder, std::string_view reason) {
        return AppError::feishu(fmt::format("open {}: {}", folder.string(), reason));
    }

    Result<fs::path> folder() const {
        if (!home_ || home_->empty()) return open_error("$HOME/.local/bin", "HOME is not set");
        return *home_ / ".local" / "bin";
    }

    std::optional<fs::path> home_;
};

}  // namespace

std::shared_ptr<UserPath> make_linux_user_path(std::optional<fs::path> home) {
    return std::make_shared<LinuxUserPath>(std::move(home));
}

}  // namespace talvo::platform::user_path
