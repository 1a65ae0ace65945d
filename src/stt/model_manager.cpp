#include "stt/model_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/json_codec.hpp"
#include "stt/engine.hpp"
#include "stt/model_check.hpp"

namespace talvo::json {

template <>
struct Describe<stt::ModelInfo> {
    using R = stt::ModelInfo;
    static constexpr auto desc = record<R>("ModelInfo",
                                           field("id", &R::id),
                                           field("name", &R::name),
                                           field("description", &R::description),
                                           field("size", &R::size),
                                           field("languages", &R::languages),
                                           field("downloaded", &R::downloaded),
                                           field("error", &R::error).omit_when_none());
};

template <>
struct Describe<stt::ModelFileStatus> {
    using R = stt::ModelFileStatus;
    static constexpr auto desc =
        record<R>("ModelFileStatus", field("downloaded", &R::downloaded), field("size", &R::size));
};

}  // namespace talvo::json

namespace talvo::stt {

TALVO_JSON_DEFINE(ModelInfo)
TALVO_JSON_DEFINE(ModelFileStatus)

namespace {

namespace fs = std::filesystem;

// SenseVoice is loaded from these two files directly inside its folder.
constexpr ExpectedFile kSenseVoiceFiles[] = {
    {"model.onnx", false, 0, ""},
    {"tokens.txt", false, 0, ""},
};
// Whisper's files are found by these parts of their names.
constexpr ExpectedFile kWhisperFiles[] = {
    {"encoder", true, 0, ""},
    {"decoder", true, 0, ""},
    {"tokens", true, 0, ""},
};
// The one Silero model known to load in the speech library we ship; other
// Silero exports make it end the process.
constexpr ExpectedFile kSileroFiles[] = {
    {"", false, 2327524, "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"},
};

struct CatalogueEntry {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::uint64_t size;
};
constexpr CatalogueEntry kCatalogue[] = {
    {kSenseVoiceSmallId, "SenseVoice Small", "阿里达摩院开源语音识别模型，轻量快速，适合实时转写", 234000000},
    {kWhisperMediumId, "Whisper Medium", "OpenAI 开源语音识别模型，精度更高但体积大、速度慢", 1932000000},
};

std::string os_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).text; }

// A regular file (links followed) that is not empty and, where stated, has
// the expected size and digest.
bool file_passes(const fs::path& file, const ExpectedFile& expected) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0) return false;
    if (expected.size != 0 && size != expected.size) return false;
    if (!expected.sha256.empty()) {
        auto digest = file_sha256_hex(file);
        if (!digest || *digest != expected.sha256) return false;
    }
    return true;
}

bool folder_holds(const fs::path& folder, const ExpectedFile& expected) {
    if (!expected.name_part) return file_passes(folder / expected.name, expected);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    bool found = false;
    for (const fs::directory_entry& entry : it) {
        if (entry.path().filename().string().find(expected.name) == std::string::npos) continue;
        if (!file_passes(entry.path(), expected)) return false;
        found = true;
    }
    return found;
}

}  // namespace

std::optional<ModelLayout> model_layout(std::string_view id) {
    if (id == kSileroVadId) return ModelLayout{"silero_vad.onnx", false, kSileroFiles};
    if (id == kWhisperMediumId) return ModelLayout{"sherpa-onnx-whisper-medium", true, kWhisperFiles};
    if (id == kSenseVoiceSmallId) {
        return ModelLayout{"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", true, kSenseVoiceFiles};
    }
    return std::nullopt;
}

fs::path models_dir_in(const fs::path& app_data_dir) { return app_data_dir / "models"; }

std::optional<fs::path> model_path(const fs::path& models_dir, std::string_view id) {
    const auto layout = model_layout(id);
    if (!layout) return std::nullopt;
    fs::path path = models_dir / layout->installed_name;
    std::error_code ec;
    if (layout->is_folder) {
        if (!fs::is_directory(path, ec)) return std::nullopt;
        for (const ExpectedFile& f : layout->files) {
            if (!folder_holds(path, f)) return std::nullopt;
        }
    } else {
        for (const ExpectedFile& f : layout->files) {
            if (!file_passes(path, f)) return std::nullopt;
        }
    }
    return path;
}

std::vector<ModelInfo> list_models(const fs::path& models_dir) {
    std::vector<ModelInfo> out;
    out.reserve(std::size(kCatalogue));
    for (const CatalogueEntry& e : kCatalogue) {
        const auto installed = model_path(models_dir, e.id);
        out.push_back(ModelInfo{
            .id = std::string(e.id),
            .name = std::string(e.name),
            .description = std::string(e.description),
            .size = e.size,
            .languages = {model_languages(e.id).begin(), model_languages(e.id).end()},
            .downloaded = installed.has_value(),
            .error = installed ? broken_model_error(*installed) : std::nullopt,
        });
    }
    return out;
}

std::vector<ModelInfo> list_models_in_app_dir(const fs::path& app_data_dir) {
    return list_models(models_dir_in(app_data_dir));
}

namespace {
std::atomic<std::uint64_t> g_model_deletions{0};
}

std::uint64_t model_deletions() { return g_model_deletions.load(); }

void count_model_deleted() { ++g_model_deletions; }

Result<void> delete_model(const fs::path& models_dir, std::string_view id) {
    const auto layout = model_layout(id);
    if (!layout) return fail(AppError::stt(fmt::format("Unknown model: {}", id)));
    // Counted before the files go: a build that read them meanwhile sees it.
    ++g_model_deletions;
    const fs::path path = models_dir / layout->installed_name;
    std::error_code ec;
    // The entry itself, links not followed: a link is removed, never what it
    // points to.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return {};
    if (!layout->is_folder) {
        if (!fs::remove(path, ec)) {
            return fail(AppError::stt(fmt::format("Failed to delete model file: {}", os_text(ec))));
        }
        return {};
    }
    if (fs::remove_all(path, ec) == static_cast<std::uintmax_t>(-1) || ec) {
        return fail(AppError::stt(fmt::format("Failed to delete model directory: {}", os_text(ec))));
    }
    return {};
}

Result<std::string> file_sha256_hex(const fs::path& file, const std::atomic<bool>* stop) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::from_errno(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return IoError::other("SHA-256 is not available");
    }
    std::array<unsigned char, 64 * 1024> buf;
    for (;;) {
        if (stop && stop->load()) return IoError::other("stopped");
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace talvo::stt
