#pragma once
// One streamed HTTP GET for model files: the body is handed over chunk by
// chunk as it arrives, never held whole. libcurl stays inside the .cpp file.
//
// Transport rules: TLS verification is always on; redirects are followed only
// to https. Plain http is accepted for the first address only when its host
// is the loopback address 127.0.0.1 or ::1 (the tests' local file server);
// any other http address is refused by the client before a connection.

#include <cstddef>
#include <cstdint>
#include <functional>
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

struct FetchFailure {
    enum class Stage {
        Request,  // nothing usable came back: bad address, no connection, TLS, refused redirect
        Status,   // the final response had a status outside 200..299
        Body,     // the body broke off after a success response
        Sink,     // one of the sink's callbacks failed
    };
    Stage stage = Stage::Request;
    std::string text = {};         // the client's error text (Request, Body)
    long status = 0;               // Status
    std::optional<AppError> sink = {};  // Sink
};

// Blocks until the body has been delivered or the transfer failed. No time
// limit: a stalled server keeps the caller waiting.
std::optional<FetchFailure> fetch_streamed(const std::string& url, const FetchSink& sink);

}  // namespace talvo::stt
