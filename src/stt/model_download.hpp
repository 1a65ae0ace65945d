#pragma once
// Downloading a model of the fixed set into the models folder: the transfer
// into a temporary file with progress events, the SHA-256 test, and putting
// the model in place (renaming the single file, or unpacking an archive into
// a staging folder that replaces the installed folder only when complete).
//
// Every function blocks until it is done: run it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/json.hpp"
#include "stt/model_fetch.hpp"

namespace talvo::stt {

inline constexpr std::string_view kDownloadProgressEvent = "stt:download_progress";

// The payload of "stt:download_progress".
struct DownloadProgress {
    std::string model_id;
    float percent = 0;
    std::uint64_t bytes_downloaded = 0;

    bool operator==(const DownloadProgress&) const = default;
};
TALVO_JSON_DECLARE(DownloadProgress);

// Where events go: the event name and its payload as compact JSON. A failed
// emission is the sink's business; the download goes on.
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

// One downloadable file. The kind (single file or archive) and the installed
// name are the model catalogue's.
struct DownloadEntry {
    std::string id;
    std::string path;                 // on the model server
    std::uint64_t expected_size = 0;  // the progress denominator when no length is announced
    std::string sha256;               // 64 lower-case hex digits; anything else is refused
};

struct ModelServer {
    std::string origin;  // "https://host"; tests point it at a loopback server
    std::vector<DownloadEntry> entries;
    // How long a transfer may go without a byte; tests shorten it.
    std::chrono::milliseconds stall_limit = kFetchStallLimit;
};

// The error text of a download ended by cancel_download.
inline constexpr std::string_view kDownloadCancelled = "Download cancelled";
// The start of the refusal of a second download of a model while one runs.
inline constexpr std::string_view kDownloadAlreadyRunning = "Download already in progress";

// The product's model server and its three files.
inline constexpr std::string_view kModelServerOrigin = "https://models.talvo.app";
const ModelServer& default_model_server();

// The command's body: creates `models_dir`, then downloads the model. Fails
// (kind Stt) with the texts of the steps below, plus "Unknown model: {}",
// "No checksum on record for model: {}" (the table holds no well-formed
// digest: nothing is fetched), "Download already in progress: {}" (the
// same model's download is running: they would share one temporary file)
// and kDownloadCancelled. A transfer that receives nothing for the server's
// stall limit fails ("Download stream error: ..."). A failed transfer
// removes its temporary file.
// `claimed` is called once this download has won the model's claim, before it
// fetches anything (a download refused as already running never calls it).
Result<void> download_model(const EventSink& sink, const std::filesystem::path& models_dir, std::string_view model_id,
                            const ModelServer& server = default_model_server(),
                            const std::function<void()>& claimed = {});

// Ends the running download of the model into `models_dir`: the transfer
// within about a second, the digest test and the unpacking at their next
// block, and nothing is put in place; false when none runs.
bool cancel_download(const std::filesystem::path& models_dir, std::string_view model_id);

// Fetches `url` into "<installed_name>.tmp", tests the digest and renames the
// file to `installed_name`. Events: the transfer's, 98, 100.
Result<void> download_single_file(const std::filesystem::path& models_dir, const std::string& url,
                                  std::string_view sha256, std::string_view installed_name,
                                  std::string_view model_id, const EventSink& sink, std::uint64_t expected_size,
                                  std::chrono::milliseconds stall_limit = kFetchStallLimit,
                                  const std::function<void()>& claimed = {});

// Fetches `url` into "<model_id>.tar.bz2.tmp", tests the digest, unpacks it
// into a staging folder, checks that the model's folder came out complete
// and swaps it in. Events: the transfer's, 97, 98, 100.
Result<void> download_and_extract_model(const std::filesystem::path& models_dir, const std::string& url,
                                        std::string_view sha256, std::string_view model_id, const EventSink& sink,
                                        std::uint64_t expected_size,
                                        std::chrono::milliseconds stall_limit = kFetchStallLimit,
                                        const std::function<void()>& claimed = {});

// Streams the body of `url` into `destination` (created or emptied once the
// server has answered with success), one progress event per chunk.
Result<void> download_with_progress(const std::string& url, const std::filesystem::path& destination,
                                    const EventSink& sink, std::string_view model_id, std::uint64_t expected_size,
                                    const FetchControl& control = {});

// Compares the file's SHA-256 with `expected` byte for byte; there is no
// digest that skips the test. A set `cancelled` ends it with kDownloadCancelled.
Result<void> verify_checksum(const std::filesystem::path& file, std::string_view expected,
                             const std::atomic<bool>* cancelled = nullptr);

// Whether `digest` is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

}  // namespace talvo::stt
