// Audio input over ALSA: the input-capable devices, the default input device and its
// default configuration, and input streams that hand each period of interleaved
// samples to a callback on a capture thread of their own.
//
// A device's name is its ALSA PCM name ("default", "sysdefault:CARD=PCH", ...): the
// text the device list shows is the text that opens the device again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// The short name: "I16", "F32", "U8", ...
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

class InputDevice {
 public:
  explicit InputDevice(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Opens the device briefly. Prefers 32-bit float, then 16-bit integer samples; 48000,
  // then 44100, then 16000 Hz; the fewest channels the device takes.
  Result<StreamConfig> default_input_config() const;

 private:
  std::string name_;
};

// The devices that can capture, in ALSA's own order.
Result<std::vector<InputDevice>> input_devices();
// The "default" PCM when it opens for capture; nothing otherwise.
std::optional<InputDevice> default_input_device();

using F32Callback = std::function<void(std::span<const float> interleaved)>;
using I16Callback = std::function<void(std::span<const std::int16_t> interleaved)>;
using StreamErrorCallback = std::function<void(const Error& error)>;

// A built stream holds the open device; play() starts its capture thread. Destroying
// the stream (or stop()) ends the thread, waits for it and closes the device, so no
// callback runs after it returns. The callbacks run on the capture thread, one at a
// time; they must not destroy their own stream.
class InputStream {
 public:
  static Result<InputStream> build_f32(const InputDevice& device, const StreamConfig& config,
                                       F32Callback on_data, StreamErrorCallback on_error);
  static Result<InputStream> build_i16(const InputDevice& device, const StreamConfig& config,
                                       I16Callback on_data, StreamErrorCallback on_error);

  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) noexcept;
  ~InputStream();

  Result<void> play();
  void stop();

  struct Impl;

 private:
  explicit InputStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
