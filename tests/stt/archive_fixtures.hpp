#pragma once
// Archives for the download tests, built in memory with libarchive's writer:
// tar compressed with bzip2 or gzip, or zip, holding exactly the entries
// given, harmful ones included (paths with "..", absolute paths, links out,
// devices).

#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

struct ArchiveEntry {
    enum class Type { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
    Type type = Type::File;
    std::string path;
    std::string content;  // File
    std::string target;   // Symlink, Hardlink
};

ArchiveEntry file_entry(std::string path, std::string content);
ArchiveEntry folder_entry(std::string path);
ArchiveEntry symlink_entry(std::string path, std::string target);

// The tar dialect: POSIX pax, or GNU tar's own (whose hard links carry no
// file type).
enum class TarFormat { Pax, Gnu };

// The archive's bytes, .tar.bz2.
std::string make_tar_bz2(const std::vector<ArchiveEntry>& entries, TarFormat format = TarFormat::Pax);
// .tar.gz (POSIX pax) and .zip.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);
std::string make_zip(const std::vector<ArchiveEntry>& entries);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace talvo::test
