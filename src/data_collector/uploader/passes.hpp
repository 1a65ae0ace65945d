#pragma once
// The two upload passes. Each POSTs {"records":[…]} to the base address
// (trailing "/" removed) and "/v1/data/upload", with the account's bearer
// token, and answers the number of envelopes it sent (0: nothing new, no
// request, nothing written) or the failure:
//   - the JSON-lines pass sends the records of the three record files past
//     the counters of "upload_offsets.json", in bounded batches, and after
//     each batch's 2xx stores the counters up to that batch (after the last:
//     the numbers of records it read); a refused batch ends the pass;
//   - the incremental pass sends the history records and dictionary words of
//     the settings that are new or changed since its last success, and the
//     deletions of those gone, in the same batches, storing after each what
//     went up, and after the last what the settings held.
// Failures: Auth ("上传需要登录"; "History sync requires a user ID"), Config
// (a record file unreadable), Http (no reply), Polish ("upload <status>:
// <body>" or "incremental sync <status>: <body>"), Io or Serialization (the
// bookkeeping could not be saved). Neither retries, but for a 401 with an
// access: the token is renewed once and the batch sent once more.
//
// Callers hold the upload lock (upload_lock.hpp) around their passes. The
// file work and the exchange run on the blocking pool.
//
// With an access (access.hpp), each batch asks it for its token first; when
// it says the run stops, the pass ends there with the number of envelopes
// the server took so far (stored as such), and sends nothing more. Without
// one, every batch goes with `token`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/error.hpp"
#include "data_collector/writer/envelope.hpp"
#include "platform/http/http_client.hpp"
#include "runtime/task.hpp"

namespace talvo::data_collector {

class UploadAccess;

inline constexpr std::string_view kUploadPath = "/v1/data/upload";
inline constexpr std::string_view kUploaderLog = "talvo_lib::data_collector::uploader";
// The refusal of an upload without an address or a token.
inline constexpr std::string_view kUploadSignInRequired = "上传需要登录";

// The upload body: {"records":[<envelopes>]}, compact.
std::string upload_request_body(std::span<const DataRecord> records);

// Both passes send their records in batches of at most this many
// records and, unless one record alone is longer, this many bytes of body: a
// backlog of months is never one body the server may refuse.
inline constexpr std::size_t kUploadBatchRecords = 200;
inline constexpr std::size_t kUploadBatchBytes = 512 * 1024;

// One upload body and where its records end among those given.
struct UploadBatch {
    std::size_t end;
    std::string body;
};
std::vector<UploadBatch> upload_batches(std::span<const DataRecord> records);

// An upload's limits: a batch of at most kUploadBatchBytes goes up and a
// small reply comes back within kUploadCallLimit, or the call ends, so a
// server that drips never holds the upload lock (and a clear) for long.
inline constexpr std::chrono::seconds kUploadCallLimit{120};
inline constexpr std::size_t kUploadReplyBytes = 1024 * 1024;
// The most of a refused reply's body that goes into its error (and log).
inline constexpr std::size_t kRefusalBodyBytes = 2048;
http::Options upload_http_options();

// `access` must outlive the task. `http`: the client's limits (tests
// shorten them).
runtime::Task<Result<std::uint64_t>> upload_new_records(std::filesystem::path data_dir, std::string base_url,
                                                        std::string token, http::Options http = upload_http_options(),
                                                        UploadAccess* access = nullptr);

runtime::Task<Result<std::uint64_t>> incremental_sync(std::shared_ptr<const AppConfig> settings,
                                                      std::filesystem::path data_dir, std::string base_url,
                                                      std::string token, http::Options http = upload_http_options(),
                                                      UploadAccess* access = nullptr);

// One exchange on the blocking pool: the reply, or Http when none arrived.
runtime::Task<Result<http::Response>> send_on_blocking_pool(http::Request request, http::Options options);

// The JSON body with the bearer token; a 401 asks the access (when given)
// for a renewed token and sends once more with it.
runtime::Task<Result<http::Response>> send_renewing(http::Request::Method method, std::string url, std::string token,
                                                   std::string body, http::Options options,
                                                   UploadAccess* access);

// "<prefix> 401 Unauthorized: <body>" for a refused request (Polish); the
// body's text, cut to kRefusalBodyBytes, is empty when it could not be read
// whole.
AppError refusal_error(std::string_view prefix, const http::Response& response);

}  // namespace talvo::data_collector
