#pragma once
// The models folder: where it lies, the catalogue of the downloadable
// recognition models, whether a model is installed and where, and deletion.

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/json.hpp"

namespace talvo::stt {

// The model identifiers, compared byte for byte.
inline constexpr std::string_view kSenseVoiceSmallId = "sensevoice-small";
inline constexpr std::string_view kWhisperMediumId = "whisper-medium";
inline constexpr std::string_view kSileroVadId = "silero-vad";

// One catalogue entry as the front end receives it.
struct ModelInfo {
    std::string id;
    std::string name;
    std::string description;
    std::uint64_t size = 0;  // bytes, as the catalogue states it
    std::vector<std::string> languages;
    bool downloaded = false;
    // Why an installed model cannot be used (its files ended the speech
    // library's check); left out of the JSON when there is none.
    std::optional<std::string> error;

    bool operator==(const ModelInfo&) const = default;
};
TALVO_JSON_DECLARE(ModelInfo);

// The voice-activity model's status.
struct ModelFileStatus {
    bool downloaded = false;
    std::uint64_t size = 0;

    bool operator==(const ModelFileStatus&) const = default;
};
TALVO_JSON_DECLARE(ModelFileStatus);

// What `get_vad_status` states as the voice-activity model's size, whatever
// the file's real size.
inline constexpr std::uint64_t kVadStatusSize = 2000000;

// A file a complete installation holds. A model counts as installed only
// when every expected file is there, because a missing, truncated or wrong
// file can make the speech library end the whole process when it loads.
struct ExpectedFile {
    // For a folder model: the file's name inside the folder, or with
    // `name_part` a part of the name, in which case at least one file must
    // match and every matching entry must pass. Empty for a single-file
    // model: the installed file itself.
    std::string_view name;
    bool name_part = false;
    std::uint64_t size = 0;      // 0: any size but empty
    std::string_view sha256;     // lower-case hex; empty: not checked
};

// The name a model is installed under in the models folder, and what the
// installation must hold. Empty for an identifier that names no model.
struct ModelLayout {
    std::string_view installed_name;
    bool is_folder = false;
    std::span<const ExpectedFile> files;
};
std::optional<ModelLayout> model_layout(std::string_view id);

// The models folder: the application-data folder joined with "models".
std::filesystem::path models_dir_in(const std::filesystem::path& app_data_dir);
// The folder that stands in when the application-data folder is unknown.
inline constexpr std::string_view kFallbackAppDataDir = "./data";

// The installed folder or file of a model, when the model is installed: its
// installed name exists in the models folder and holds every expected file.
// Nothing for an unknown identifier. Never fails.
std::optional<std::filesystem::path> model_path(const std::filesystem::path& models_dir, std::string_view id);

// The two recognition models, in catalogue order, with `downloaded` from
// model_path. Built afresh at every call.
std::vector<ModelInfo> list_models(const std::filesystem::path& models_dir);
std::vector<ModelInfo> list_models_in_app_dir(const std::filesystem::path& app_data_dir);

// Removes an installed model: the file of "silero-vad", the folder of the
// others. A model that is not there is no failure. Fails (kind Stt) with
// "Unknown model: {}" or the operating system's error text.
Result<void> delete_model(const std::filesystem::path& models_dir, std::string_view id);

// Counts each deletion twice: as it begins (`delete_model`) and once its files
// are gone (`count_model_deleted`, under the lock of the engine cache, where
// the cache is emptied). An engine built while a deletion ran, whenever during
// it the count was read, may come from files that are gone: it is not kept
// for later starts.
std::uint64_t model_deletions();
void count_model_deleted();

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits. A set
// `stop` ends the reading early, with an error.
Result<std::string> file_sha256_hex(const std::filesystem::path& file, const std::atomic<bool>* stop = nullptr);

}  // namespace talvo::stt
