// The microphone commands that read devices: the device list and the three-second
// microphone test.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::dictation {

// Command `list_mic_devices`: the names of list_input_devices, unchanged. Main thread.
Result<std::vector<std::string>> list_mic_devices();

// Command `test_mic`: records `listen` from the system's default input (never the
// chosen microphone) and answers "ok" when any 96 ms window passes the voice gate,
// "no_speech" otherwise, or the capture's start error. Blocks for `listen`: run it
// off the runtime's workers.
Result<std::string> test_mic(std::chrono::milliseconds listen = std::chrono::seconds(3));

// The judging step of test_mic: consecutive whole windows of 1536 samples from the
// start, the first speech window answering "ok"; a tail shorter than a window is not
// judged.
std::string judge_recording(std::span<const float> samples);

}  // namespace mirovane::dictation
