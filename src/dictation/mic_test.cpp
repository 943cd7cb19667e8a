/*
 * Records into a queue for a fixed time, then joins the chunks and searches them for one window of
 * speech. The queue is read only after the capture has stopped, so it must have room for the whole
 * recording.
 */
#include "dictation/mic_test.hpp"

#include <thread>

#include "dictation/audio_capture.hpp"
#include "dictation/vad.hpp"
#include "platform/channel.hpp"

namespace mirovane::dictation {
namespace {
// Far more than three seconds need (about 31 chunks), so nothing is dropped.
constexpr std::size_t kQueuedChunks = 256;
}  // namespace

Result<std::vector<std::string>> list_mic_devices() { return list_input_devices(); }

std::string judge_recording(std::span<const float> samples) {
  const VadFilter vad(0.5f);
  // With 4000 samples the windows start at 0 and 1536; one at 3072 would need 4608, so the last
  // 928 are left out.
  for (std::size_t at = 0; at + kChunkSamples <= samples.size(); at += kChunkSamples) {
    auto speech = vad.process_chunk(samples.subspan(at, kChunkSamples));
    // A window the filter fails on counts as silence, and the search goes on.
    if (speech && *speech) return "ok";
  }
  return "no_speech";
}

Result<std::string> test_mic(std::chrono::milliseconds listen) {
  auto [tx, rx] = channel<AudioChunk>(kQueuedChunks);
  AudioCapture capture;
  if (auto started = capture.start_capture(std::move(tx)); !started) return tl::make_unexpected(started.error());
  std::this_thread::sleep_for(listen);
  capture.stop();

  std::vector<float> recorded;
  std::optional<AudioChunk> chunk;
  while (rx.try_recv(chunk) == RecvStatus::Item) {
    recorded.insert(recorded.end(), chunk->begin(), chunk->end());
    chunk.reset();
  }
  return judge_recording(recorded);
}

}  // namespace mirovane::dictation
