#pragma once
// One streamed HTTP GET for model files: the body is handed over chunk by
// chunk as it arrives, never held whole. libcurl stays inside the .cpp file.
//
// Transport rules: TLS verification is always on; redirects are followed only
// to https. Plain http is accepted for the first address only when its host
// is the loopback address 127.0.0.1 or ::1 (the tests' local file server);
// any other http address is refused by the client before a connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/error.hpp"

namespace talvo::stt {

struct FetchSink {
    // Once, when a success response's headers are complete: the body length
    // the response announces, if any. A failure stops the transfer.
    std::function<Result<void>(std::optional<std::uint64_t> announced_length)> on_response;
    // Each chunk of the body as the client delivers it. A failure stops the
    // transfer.
    std::function<Result<void>(std::span<const std::byte> chunk)> on_chunk;
};

// A transfer that receives no byte for this long is given up: a connection
// gone silent (Wi-Fi lost, suspend, a captive portal) never ends by itself.
inline constexpr std::chrono::seconds kFetchStallLimit{60};

struct FetchControl {
    std::chrono::milliseconds stall_limit = kFetchStallLimit;
    // Set from another thread to end the transfer (within about a second).
    std::shared_ptr<const std::atomic<bool>> cancelled = {};
};

struct FetchFailure {
    enum class Stage {
        Request,    // nothing usable came back: bad address, no connection, TLS, refused redirect
        Status,     // the final response had a status outside 200..299
        Body,       // the body broke off after a success response
        Sink,       // one of the sink's callbacks failed
        Stalled,    // no byte arrived within the stall limit
        Cancelled,  // the control's flag was set
    };
    Stage stage = Stage::Request;
    std::string text = {};         // the client's error text (Request, Body)
    long status = 0;               // Status
    std::optional<AppError> sink = {};  // Sink
};

// Blocks until the body has been delivered, the transfer failed, stalled
// for the control's limit or was cancelled.
std::optional<FetchFailure> fetch_streamed(const std::string& url, const FetchSink& sink,
                                           const FetchControl& control = {});

}  // namespace talvo::stt
