#include "archive_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace talvo::test {

ArchiveEntry file_entry(std::string path, std::string content) {
    return {ArchiveEntry::Type::File, std::move(path), std::move(content), {}};
}
ArchiveEntry folder_entry(std::string path) { return {ArchiveEntry::Type::Folder, std::move(path), {}, {}}; }
ArchiveEntry symlink_entry(std::string path, std::string target) {
    return {ArchiveEntry::Type::Symlink, std::move(path), {}, std::move(target)};
}

namespace {

la_ssize_t append(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

void check(archive* a, int r) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(fmt::format("fixture archive: {}", archive_error_string(a)));
}

// The entries written by a writer that `setup` gave its format and filter.
template <class Setup>
std::string write_archive(const std::vector<ArchiveEntry>& entries, Setup setup) {
    std::string out;
    archive* a = archive_write_new();
    setup(a);
    // No padding after the compressed stream: a cut archive must lose data.
    check(a, archive_write_set_bytes_in_last_block(a, 1));
    check(a, archive_write_open(a, &out, nullptr, append, nullptr));
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
            case ArchiveEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case ArchiveEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case ArchiveEntry::Type::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_hardlink(entry, e.target.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case ArchiveEntry::Type::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                archive_entry_set_perm(entry, 0644);
                break;
            case ArchiveEntry::Type::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
        }
        check(a, archive_write_header(a, entry));
        if (!e.content.empty()) {
            if (archive_write_data(a, e.content.data(), e.content.size()) < 0) check(a, ARCHIVE_FATAL);
        }
        archive_entry_free(entry);
    }
    check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
}

}  // namespace

std::string make_tar_bz2(const std::vector<ArchiveEntry>& entries, TarFormat format) {
    return write_archive(entries, [format](archive* a) {
        check(a, format == TarFormat::Gnu ? archive_write_set_format_gnutar(a)
                                          : archive_write_set_format_pax_restricted(a));
        check(a, archive_write_add_filter_bzip2(a));
    });
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    return write_archive(entries, [](archive* a) {
        check(a, archive_write_set_format_pax_restricted(a));
        check(a, archive_write_add_filter_gzip(a));
    });
}

std::string make_zip(const std::vector<ArchiveEntry>& entries) {
    return write_archive(entries, [](archive* a) { check(a, archive_write_set_format_zip(a)); });
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace talvo::test
