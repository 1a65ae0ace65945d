#pragma once
// The local path's recognition task: speech segments in, transcript chunks
// out, each segment recognised on the blocking pool.

#include <cstddef>
#include <functional>
#include <memory>

#include "config/error.hpp"
#include "runtime/channel.hpp"
#include "stt/engine.hpp"

namespace talvo::vad {
struct SpeechSegment;
}

namespace talvo::stt {

// The chunk channel between this task and the transcript forwarder.
inline constexpr std::size_t kChunkChannelCapacity = 16;

// Where a recognition task reports its failure as it happens.
using RecognitionFailed = std::function<void(AppError)>;

// Recognises each segment in turn and sends one chunk per non-empty text,
// numbered 0, 1, 2, ... in the order sent. Ends with success when the
// segment channel closes or the chunk receiver is gone, or with the first
// failed recognition's error (later segments are not recognised): the text
// recognised before the failure is still sent, then `failed` is told.
runtime::Task<Result<void>> local_recognize_task(std::shared_ptr<const SttEngine> engine,
                                                 runtime::Receiver<vad::SpeechSegment> segments,
                                                 runtime::Sender<TranscriptChunk> chunks,
                                                 RecognitionFailed failed = {});

}  // namespace talvo::stt
