#include "memory/store.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "config/file_io.hpp"
#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<CoreEntry> {
    using R = CoreEntry;
    static constexpr auto desc = record<R>("CoreEntry", field("id", &R::id), field("content", &R::content),
                                           field("created_at", &R::created_at));
};

template <>
struct Describe<ExtendedEntry> {
    using R = ExtendedEntry;
    static constexpr auto desc =
        record<R>("ExtendedEntry", field("id", &R::id), field("category", &R::category), field("title", &R::title),
                  field("content", &R::content), field("created_at", &R::created_at),
                  field("last_accessed_at", &R::last_accessed_at));
};

template <>
struct Describe<CoreMemoryFile> {
    static constexpr auto desc =
        record<CoreMemoryFile>("CoreMemoryFile", field("entries", &CoreMemoryFile::entries));
};

template <>
struct Describe<ExtendedMemoryFile> {
    static constexpr auto desc =
        record<ExtendedMemoryFile>("ExtendedMemoryFile", field("entries", &ExtendedMemoryFile::entries));
};

}  // namespace talvo::json

namespace talvo {

TALVO_JSON_DEFINE(CoreEntry)
TALVO_JSON_DEFINE(ExtendedEntry)
TALVO_JSON_DEFINE(CoreMemoryFile)
TALVO_JSON_DEFINE(ExtendedMemoryFile)

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::memory::store";

// The memory is the user's own: files readable by the owner alone.
constexpr unsigned kMemoryFileMode = 0600;
constexpr std::string_view kAsideSuffix = ".bad";
enum FileIndex : std::size_t { kCore = 0, kExtended = 1 };

// A prompt shows this many notes; the rest stay reachable by id.
constexpr std::size_t kMaxIndexLines = 50;

constexpr std::string_view kProfileHeader = "## 用户档案（始终有效）";
constexpr std::string_view kIndexHeader = "## 记忆索引（可用 memory_recall 查看详情）";
constexpr std::string_view kManagementSection =
    "## 记忆管理\n"
    "- 发现值得长期记住的基础事实 → memory_set_core\n"
    "- 发现值得记录的具体信息 → memory_save\n"
    "- 需要某条记忆的详情 → memory_recall(id)\n"
    "- 某条记忆已过时 → memory_forget(id)";

template <class Entries>
struct LoadedFile {
    Entries entries;
    bool unreadable = false;  // it exists but gave nothing
};

template <class File>
LoadedFile<decltype(File::entries)> load_file(const fs::path& path, Result<File> (*parse)(std::string_view)) {
    LoadedFile<decltype(File::entries)> out;
    auto text = read_utf8_file(path);
    if (text) {
        auto parsed = parse(*text);
        if (parsed) {
            out.entries = std::move(parsed->entries);
            return out;
        }
    }
    std::error_code ec;
    out.unreadable = fs::exists(fs::symlink_status(path, ec));
    return out;
}

// The file record's layout, written from the list in place (a record would
// need a copy of it).
template <class Entries>
std::string file_text(const Entries& entries) {
    json::TextWriter w(true);
    w.begin_object();
    w.key("entries");
    json::Codec<Entries>::write(w, entries);
    w.end_object();
    return w.take();
}

}  // namespace

Result<CoreMemoryFile> core_memory_from_str(std::string_view text) { return json::from_text<CoreMemoryFile>(text); }

Result<ExtendedMemoryFile> extended_memory_from_str(std::string_view text) {
    return json::from_text<ExtendedMemoryFile>(text);
}

std::string core_memory_to_str(const std::vector<CoreEntry>& entries) { return file_text(entries); }

std::string extended_memory_to_str(const std::vector<ExtendedEntry>& entries) {
    return file_text(entries);
}

MemoryStore MemoryStore::load(const fs::path& app_data_dir) {
    const fs::path dir = app_data_dir / kMemoryDirName;
    MemoryStore store;
    auto core = load_file(dir / kCoreMemoryFileName, core_memory_from_str);
    auto extended = load_file(dir / kExtendedMemoryFileName, extended_memory_from_str);
    store.core = std::move(core.entries);
    store.extended = std::move(extended.entries);
    store.unreadable_ = {core.unreadable, extended.unreadable};
    log::info(kLog, "Loaded memory store",
              {{"core_count", store.core.size()}, {"extended_count", store.extended.size()}});
    return store;
}

Result<void> MemoryStore::save(const fs::path& app_data_dir, const std::function<void()>& before_rename) {
    const fs::path dir = app_data_dir / kMemoryDirName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return IoError::from_errno(ec.value());

    const std::pair<FileIndex, fs::path> files[] = {{kCore, dir / kCoreMemoryFileName},
                                                    {kExtended, dir / kExtendedMemoryFileName}};
    for (const auto& [index, path] : files) {
        if (unreadable_[index]) {
            auto aside = move_aside(path, kAsideSuffix);
            if (!aside) {
                return IoError::other(
                    fmt::format("cannot keep the unreadable {} aside: {}", path.string(), aside.error().detail()));
            }
            log::warn(kLog, "Kept an unreadable memory file before replacing it", {{"copy_path", *aside}});
            unreadable_[index] = false;
        }
        std::string text = index == kCore ? core_memory_to_str(core) : extended_memory_to_str(extended);
        if (auto written = write_file_atomically(path, text, kMemoryFileMode, before_rename); !written) return written;
    }
    return {};
}

namespace {

// The notes the index shows: at most kMaxIndexLines, latest access first;
// equal times keep list order, which the index tie-break gives without a
// full stable sort.
std::vector<const ExtendedEntry*> indexed_notes(const MemoryStore& store) {
    const auto& notes = store.extended;
    std::vector<std::size_t> order(notes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t shown = std::min(kMaxIndexLines, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (notes[a].last_accessed_at != notes[b].last_accessed_at)
                              return notes[a].last_accessed_at > notes[b].last_accessed_at;
                          return a < b;
                      });
    std::vector<const ExtendedEntry*> out;
    out.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) out.push_back(&notes[order[i]]);
    return out;
}

// A text of the memory as data in the prompt: between double quotes, with
// the quote, the backslash, control characters and the Unicode line and
// paragraph separators escaped as JSON writes them. So it stays on its one
// line and inside its quotes, whatever a tool saved: a line break and "## "
// in a note never start a section of the assistant's instructions.
std::string as_data(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::string_view rest = text.substr(i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", c);
        } else if (rest.starts_with("\u0085") || rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
            const char32_t separator = rest.starts_with("\u0085") ? 0x85 : rest.starts_with("\u2028") ? 0x2028 : 0x2029;
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(separator));
            i += rest.starts_with("\u0085") ? 1 : 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::optional<std::string> build_memory_prompt(const MemoryStore& store) {
    std::string out;
    if (!store.core.empty()) {
        out += kProfileHeader;
        for (const CoreEntry& e : store.core) {
            out += "\n- ";
            out += as_data(e.content);
        }
    }
    if (!store.extended.empty()) {
        if (!out.empty()) out += "\n\n";
        out += kIndexHeader;
        for (const ExtendedEntry* e : indexed_notes(store)) {
            fmt::format_to(std::back_inserter(out), "\n- [{}] ({}) {}", e->id, as_data(e->category),
                           as_data(e->title));
        }
    }
    if (out.empty()) return std::nullopt;
    out += "\n\n";
    out += kManagementSection;
    return out;
}

std::vector<std::string> memory_prompt_texts(const MemoryStore& store) {
    std::vector<std::string> out;
    for (const CoreEntry& e : store.core) out.push_back(e.content);
    for (const ExtendedEntry* e : indexed_notes(store)) {
        out.push_back(e->category);
        out.push_back(e->title);
    }
    return out;
}

}  // namespace talvo
