#pragma once
// Records with known contents and a private folder for the store's tests.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_collector/writer/records.hpp"

namespace talvo::data_collector::test {

namespace fs = std::filesystem;

inline SessionRecord session(std::string id) {
    SessionRecord s;
    s.id = std::move(id);
    s.timestamp = "1700000000000";
    s.duration_seconds = 1.5;
    s.stt_provider = "sensevoice";
    s.mode = "dictation";
    s.raw_text = "嗯 hello world";
    s.polished_text = "Hello, World.";
    s.final_text = "Hello, World.";
    s.injection_success = true;
    s.dictionary_hit_count = 1;
    s.dictionary_hits = {"World"};
    s.hotwords = {"World", "世界"};
    s.polish_enabled = true;
    return s;
}

inline JudgeSample judge_sample(std::string id, std::vector<std::string> accepted) {
    JudgeSample j;
    j.id = std::move(id);
    j.timestamp = "1700000000001";
    j.session_id = "s1";
    j.raw_text = "ni hao shi jie";
    j.polished_text = "你好世界";
    j.injected_text = "你好世界";
    j.edit_snapshots = {"你好，世界"};
    j.judge_output = accepted;
    j.accepted_words = std::move(accepted);
    return j;
}

inline CorrectionPair correction(std::string id, std::vector<std::string> learned) {
    CorrectionPair c;
    c.id = std::move(id);
    c.timestamp = "1700000000001";
    c.session_id = "s1";
    c.raw_text = "ni hao shi jie";
    c.polished_text = "你好世界";
    c.injected_text = "你好世界";
    c.final_edited_text = "你好，世界";
    c.learned_words = std::move(learned);
    return c;
}

// `text` with the first `from` replaced; the test fails loudly when absent.
inline std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return "<" + from + " not found>";
    return text.replace(at, from.size(), to);
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder of its own; `data()` is the data-collection folder inside it,
// which does not exist until something creates it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-data-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    fs::path data() const { return root_ / "data"; }

private:
    fs::path root_;
};

}  // namespace talvo::data_collector::test
