/*
 * Gives a test its own folder under the system's temporary directory and reads or writes whole
 * files as raw bytes. AppDataDir owns the folder until it is destroyed, and its accessors just
 * build paths: they create nothing.
 */
#pragma once
// A private application-data folder for a test, and whole-file helpers.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

namespace talvo::testing {

namespace fs = std::filesystem;

class AppDataDir {
public:
    AppDataDir() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-memory-XXXXXX").string();
        // mkdtemp fills in the X's inside this very buffer, so it must be writable.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~AppDataDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path memory() const { return path_ / "memory"; }
    fs::path core() const { return memory() / "core.json"; }
    fs::path extended() const { return memory() / "extended.json"; }

private:
    fs::path path_;
};

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, std::string_view data) {
    // Lets a test write straight into a memory folder that does not exist yet.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline constexpr std::string_view kEmptyFile = "{\n  \"entries\": []\n}";

}  // namespace talvo::testing
