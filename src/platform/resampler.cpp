#include "platform/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <speex/speex_resampler.h>

namespace mirovane::platform {
namespace {

// The library's default quality: the 48 kHz capture path stays at well under half of
// its CPU budget (bench_capture_path), with a clean stop band below 8 kHz.
constexpr int kQuality = 5;

struct SpeexDeleter {
  void operator()(SpeexResamplerState* s) const noexcept {
    if (s) speex_resampler_destroy(s);
  }
};

Result<void> check_rate(const char* which, std::uint32_t rate) {
  if (rate == 0) return fail("Invalid {} sample rate: 0 Hz", which);
  if (rate < Resampler::kMinRate || rate > Resampler::kMaxRate)
    return fail("Unsupported {} sample rate: {} Hz (the resampler takes {} to {} Hz)", which, rate,
                Resampler::kMinRate, Resampler::kMaxRate);
  return {};
}

}  // namespace

struct Resampler::State {
  std::unique_ptr<SpeexResamplerState, SpeexDeleter> speex;
  // Frames produced but not yet delivered, oldest first.
  std::vector<float> saved;
  std::vector<float> staging;
};

Result<Resampler> Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                    std::size_t output_frames) {
  if (auto ok = check_rate("input", input_rate); !ok) return tl::make_unexpected(ok.error());
  if (auto ok = check_rate("output", output_rate); !ok) return tl::make_unexpected(ok.error());
  if (output_frames == 0) return fail("Invalid resampler output size: 0 frames");

  const std::uint32_t g = std::gcd(input_rate, output_rate);
  const std::size_t unit_out = output_rate / g;
  const std::size_t unit_in = input_rate / g;
  // Single precision on purpose: the block count is defined that way.
  const auto k = static_cast<std::size_t>(
      std::ceil(static_cast<float>(output_frames) / static_cast<float>(unit_out)));
  const std::size_t block_out = k * unit_out;
  const std::size_t block_in = k * unit_in;

  int err = 0;
  std::unique_ptr<SpeexResamplerState, SpeexDeleter> speex(
      speex_resampler_init(1, input_rate, output_rate, kQuality, &err));
  if (!speex || err != RESAMPLER_ERR_SUCCESS)
    return fail("Resampler could not be created: {}", speex_resampler_strerror(err));

  auto st = std::make_unique<State>();
  st->speex = std::move(speex);
  st->saved.reserve(block_out + output_frames);
  st->staging.resize(block_out + 64);
  return Resampler(std::move(st), output_frames, block_in, block_out);
}

Resampler::Resampler(std::unique_ptr<State> st, std::size_t output_frames, std::size_t block_in,
                     std::size_t block_out)
    : st_(std::move(st)), output_frames_(output_frames), block_in_(block_in), block_out_(block_out) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::size_t Resampler::blocks_next() const {
  const std::size_t saved = st_->saved.size();
  if (saved >= output_frames_) return 0;
  return (output_frames_ - saved + block_out_ - 1) / block_out_;
}

std::size_t Resampler::input_frames_next() const { return blocks_next() * block_in_; }

Result<void> Resampler::process(std::span<const float> input, std::span<float> output) {
  const std::size_t blocks = blocks_next();
  if (input.size() != blocks * block_in_)
    return fail("Resampler expected {} input frames, got {}", blocks * block_in_, input.size());
  if (output.size() != output_frames_)
    return fail("Resampler delivers {} output frames, room given for {}", output_frames_, output.size());

  auto& saved = st_->saved;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::span<const float> rest = input.subspan(b * block_in_, block_in_);
    std::size_t produced = 0;
    while (!rest.empty()) {
      auto in_len = static_cast<spx_uint32_t>(rest.size());
      auto out_len = static_cast<spx_uint32_t>(st_->staging.size());
      int err = speex_resampler_process_float(st_->speex.get(), 0, rest.data(), &in_len,
                                              st_->staging.data(), &out_len);
      if (err != RESAMPLER_ERR_SUCCESS) return fail("Resampling failed: {}", speex_resampler_strerror(err));
      if (in_len == 0 && out_len == 0) return fail("Resampling failed: no progress");
      rest = rest.subspan(in_len);
      const std::size_t keep = std::min<std::size_t>(out_len, block_out_ - std::min(produced, block_out_));
      saved.insert(saved.end(), st_->staging.begin(), st_->staging.begin() + keep);
      produced += out_len;
    }
    // The filter yields whole blocks from the start; should it ever fall short, pad
    // so the frame accounting stays exact.
    if (produced < block_out_) saved.insert(saved.end(), block_out_ - produced, 0.0f);
  }
  std::copy_n(saved.begin(), output_frames_, output.begin());
  saved.erase(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(output_frames_));
  return {};
}

}  // namespace mirovane::platform
