#include "platform/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>

#include <speex/speex_resampler.h>

namespace mirovane::platform {
namespace {

// The library's default quality, for the rates that are not a whole multiple of the
// output rate (44.1 kHz and the like): a clean stop band below 8 kHz.
constexpr int kQuality = 5;

// Whole-multiple rates (48, 32, 96 kHz to 16 kHz) take a polyphase decimator of our own:
// a Kaiser-windowed sinc with its cut-off at the output's Nyquist frequency, flat to
// 6.5 kHz and at least 80 dB down from 9.5 kHz on, which keeps every alias out of the
// speech band. It costs a fraction of the general converter (bench_capture_path).
constexpr std::uint32_t kMaxDecimation = 12;
constexpr std::size_t kTapsPerPhase = 30;
constexpr double kKaiserBeta = 7.86;  // 80 dB of stop-band attenuation

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Taps of phase p, in the order they meet the phase's input history (oldest first).
std::vector<std::vector<float>> decimator_phases(std::uint32_t factor) {
  const std::size_t taps = kTapsPerPhase * factor;
  const double centre = double(taps - 1) / 2, cutoff = 0.5 / factor;  // of the input rate
  std::vector<double> h(taps);
  double sum = 0;
  for (std::size_t n = 0; n < taps; ++n) {
    const double t = double(n) - centre;
    const double sinc = t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
    const double r = t / centre;
    h[n] = sinc * bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(kKaiserBeta);
    sum += h[n];
  }
  // Output j is the sum over n of h[n] * x[j*factor + factor-1 - n]. With n = q*factor + p
  // that input sample lies in input phase factor-1-p, q frames before frame j: tap q of
  // that phase, counted from the oldest of the kTapsPerPhase frames it covers.
  std::vector<std::vector<float>> phases(factor, std::vector<float>(kTapsPerPhase));
  for (std::size_t n = 0; n < taps; ++n) {
    const std::size_t q = n / factor, p = n % factor;
    phases[factor - 1 - p][kTapsPerPhase - 1 - q] = static_cast<float>(h[n] / sum);
  }
  return phases;
}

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

// The decimator's state: per input phase, the last kTapsPerPhase - 1 samples of the
// previous block followed by this block's samples, so each phase is one contiguous run
// and the inner loop runs over outputs (each output's sum keeps a fixed order).
struct Decimator {
  std::uint32_t factor = 0;
  std::vector<std::vector<float>> taps;     // [phase][tap]
  std::vector<std::vector<float>> history;  // [phase][kTapsPerPhase - 1 + block frames]

  void run(std::span<const float> in, std::span<float> out) {
    const std::size_t frames = in.size() / factor, keep = kTapsPerPhase - 1;
    for (std::uint32_t p = 0; p < factor; ++p) {
      auto& h = history[p];
      h.resize(keep + frames);
      for (std::size_t j = 0; j < frames; ++j) h[keep + j] = in[j * factor + p];
    }
    // Eight outputs at a time stay in registers across all taps; each output's sum runs in
    // the same order (phase, then tap) whichever way the loop is cut.
    constexpr std::size_t kLanes = 8;
    std::size_t j = 0;
    for (; j + kLanes <= frames; j += kLanes) {
      float acc[kLanes] = {};
      for (std::uint32_t p = 0; p < factor; ++p) {
        const float* x = history[p].data() + j;
        const float* t = taps[p].data();
        for (std::size_t q = 0; q < kTapsPerPhase; ++q)
          for (std::size_t k = 0; k < kLanes; ++k) acc[k] += t[q] * x[q + k];
      }
      std::copy_n(acc, kLanes, out.begin() + static_cast<std::ptrdiff_t>(j));
    }
    for (; j < frames; ++j) {
      float acc = 0;
      for (std::uint32_t p = 0; p < factor; ++p)
        for (std::size_t q = 0; q < kTapsPerPhase; ++q) acc += taps[p][q] * history[p][q + j];
      out[j] = acc;
    }
    for (auto& h : history) std::copy(h.end() - static_cast<std::ptrdiff_t>(keep), h.end(), h.begin());
  }
};

struct Resampler::State {
  std::unique_ptr<SpeexResamplerState, SpeexDeleter> speex;
  std::optional<Decimator> decimator;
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

  auto st = std::make_unique<State>();
  const std::uint32_t factor = input_rate / output_rate;
  if (input_rate % output_rate == 0 && factor >= 2 && factor <= kMaxDecimation) {
    Decimator d;
    d.factor = factor;
    d.taps = decimator_phases(factor);
    d.history.assign(factor, std::vector<float>(kTapsPerPhase - 1, 0.0f));
    for (auto& h : d.history) h.reserve(kTapsPerPhase - 1 + block_in / factor);
    st->decimator = std::move(d);
  } else {
    int err = 0;
    st->speex.reset(speex_resampler_init(1, input_rate, output_rate, kQuality, &err));
    if (!st->speex || err != RESAMPLER_ERR_SUCCESS)
      return fail("Resampler could not be created: {}", speex_resampler_strerror(err));
  }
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
  if (st_->decimator) {
    // A whole multiple: each block is exactly one output's worth, nothing is saved.
    if (blocks == 1) st_->decimator->run(input, output);
    return {};
  }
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
