#include "stt/pipeline.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>
#include <vector>

#include "vad/segmenter.hpp"

namespace talvo::stt {

runtime::Task<Result<void>> local_recognize_task(std::shared_ptr<const SttEngine> engine,
                                                 runtime::Receiver<vad::SpeechSegment> segments,
                                                 runtime::Sender<TranscriptChunk> chunks, RecognitionFailed failed) {
    const auto report = [&failed](const AppError& error) {
        if (failed) failed(error);
    };
    std::uint32_t next_id = 0;
    for (;;) {
        std::optional<vad::SpeechSegment> segment = co_await segments.recv();
        if (!segment) co_return Result<void>();
        const std::uint64_t duration_ms =
            segment->end_ms > segment->start_ms ? segment->end_ms - segment->start_ms : 0;

        // Recognition blocks for as long as the model takes; it must not hold
        // a worker of the runtime.
        auto job = [engine, samples = std::move(segment->samples), rate = segment->sample_rate] {
            return engine->transcribe(samples, rate);
        };
        runtime::JoinResult<Transcription> joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined) {
            AppError error = AppError::stt(joined.error().display());
            report(error);
            co_return fail(std::move(error));
        }
        Transcription text = std::move(joined).value();
        if (!text.text.empty()) {
            TranscriptChunk chunk{.text = std::move(text.text), .segment_id = next_id, .is_final = true,
                                  .duration_ms = duration_ms};
            if (!co_await chunks.send(std::move(chunk))) co_return Result<void>();
            ++next_id;
        }
        if (text.failure) {
            report(*text.failure);
            co_return fail(std::move(*text.failure));
        }
    }
}

}  // namespace talvo::stt
