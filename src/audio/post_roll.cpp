/*
 * Measures energy in frames of about 10 ms and uses it to decide when audio after a stop may end.
 * Until enter_stop, complete_frame files each frame in a histogram; enter_stop derives the noise
 * floor from it once, and push then compares the latest frames with that floor. Positions count
 * samples fed since construction, so stop_position must use the same count.
 */
#include "audio/post_roll.hpp"

#include <algorithm>
#include <cmath>

namespace vx::audio {
namespace {

constexpr double kMinimumFloor = 1e-6;

// Rounding up lets 20 frames always cover the quiet span: at 11025 Hz a frame is 111 samples, and
// 20 of them make 2220, above the required 2205.
std::uint64_t ceil_ratio(std::uint64_t numerator, std::uint64_t denominator) {
  return (numerator + denominator - 1) / denominator;
}

// Lowest bin at which the running total of counts exceeds `threshold`; 81 when never.
std::size_t bin_exceeding(const std::array<std::uint64_t, PostRollDetector::kHistogramBins>& histogram,
                          std::uint64_t threshold) {
  std::uint64_t total = 0;
  for (std::size_t bin = 0; bin < histogram.size(); ++bin) {
    total += histogram[bin];
    if (total > threshold) return bin;
  }
  return histogram.size();
}

// The lower edge of a bin, undoing the mapping in complete_frame: bin 80 gives 1.0, bin 50 gives
// 0.001.
double bin_energy(std::size_t bin) {
  return std::pow(10.0, (static_cast<double>(bin) - 80.0) / 10.0);
}

}  // namespace

std::string_view post_roll_reason_text(PostRollReason reason) {
  switch (reason) {
    case PostRollReason::quiet:
      return "quiet";
    case PostRollReason::maximum:
      return "maximum";
    case PostRollReason::none:
      break;
  }
  return "";
}

PostRollDetector PostRollDetector::create(std::uint32_t rate) { return PostRollDetector(rate); }

PostRollDetector::PostRollDetector(std::uint32_t rate)
    // A zero rate would make frames empty; one-sample frames keep the detector defined.
    : frame_length_(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ceil_ratio(rate, 100)))),
      maximum_samples_(ceil_ratio(std::uint64_t{rate} * 600, 1000)),
      minimum_samples_(ceil_ratio(std::uint64_t{rate} * 120, 1000)),
      quiet_span_samples_(ceil_ratio(rate, 5)) {}

void PostRollDetector::enter_stop(std::uint64_t stop_position) {
  if (stopping_) return;
  stopping_ = true;
  stop_position_ = stop_position;

  // Zero-based ranks: 101 frames give m = 100, so i5 holds the 6th quietest frame and i80 the
  // 81st. Without frames both are 81 and the floor falls to its minimum.
  const std::uint64_t m = histogram_frames_ == 0 ? 0 : histogram_frames_ - 1;
  const std::size_t i5 = bin_exceeding(histogram_, m / 20);
  const std::size_t i80 = bin_exceeding(histogram_, 4 * m / 5);
  const double e5 = i5 < kHistogramBins ? 4.0 * bin_energy(i5) : 0.0;
  const double e80 = i80 < kHistogramBins ? 0.1 * bin_energy(i80) : 0.0;
  // With i5 = 20 and i80 = 50 the candidates are 4e-6 and 1e-4, so the floor is 4e-6.
  floor_ = std::max(std::min(e5, e80), kMinimumFloor);
}

PostRollReason PostRollDetector::push(float sample) {
  const double value = static_cast<double>(sample);
  frame_sum_ += value * value;
  ++frame_fill_;
  ++processed_;

  bool completed_frame = false;
  if (frame_fill_ == frame_length_) {
    complete_frame();
    completed_frame = true;
  }

  if (!stopping_) return PostRollReason::none;
  const std::uint64_t after_stop = post_roll_samples();
  // Tested first, so maximum wins when both conditions hold. Quiet is judged only at a frame's
  // end, and its 200 ms window may reach back before the stop, since 120 ms after it suffice.
  if (after_stop >= maximum_samples_) {
    reason_ = PostRollReason::maximum;
  } else if (completed_frame && after_stop >= minimum_samples_ &&
             recent_count_ * frame_length_ >= quiet_span_samples_ && recent_all_quiet()) {
    reason_ = PostRollReason::quiet;
  }
  return reason_;
}

std::pair<std::size_t, PostRollReason> PostRollDetector::push_all(std::span<const float> samples) {
  if (stopping_) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (const PostRollReason reason = push(samples[i]); reason != PostRollReason::none) return {i + 1, reason};
    }
    return {samples.size(), PostRollReason::none};
  }
  // The same sums in the same order as `push`, kept in registers between frames.
  double sum = frame_sum_;
  std::uint32_t fill = frame_fill_;
  for (const float sample : samples) {
    const double value = static_cast<double>(sample);
    sum += value * value;
    if (++fill == frame_length_) {
      // complete_frame reads the member, so the local sum must be written back first.
      frame_sum_ = sum;
      complete_frame();
      sum = 0.0;
      fill = 0;
    }
  }
  frame_sum_ = sum;
  frame_fill_ = fill;
  processed_ += samples.size();
  return {samples.size(), PostRollReason::none};
}

void PostRollDetector::complete_frame() {
  const double energy = frame_sum_ / static_cast<double>(frame_length_);
  recent_[recent_next_] = energy;
  // Overwrites the oldest energy once full; order is irrelevant because the quiet test looks at
  // all of them.
  recent_next_ = (recent_next_ + 1) % kRecentFrames;
  recent_count_ = std::min(recent_count_ + 1, kRecentFrames);
  if (!stopping_) {
    // The 1e-8 limit keeps silence out of the logarithm and puts it in bin 0; an energy of 0.5 is
    // about -3.01 dB and lands in bin 76.
    const double level = std::floor(10.0 * std::log10(std::max(energy, 1e-8)) + 80.0);
    const auto bin = static_cast<std::size_t>(std::clamp(level, 0.0, 80.0));
    ++histogram_[bin];
    ++histogram_frames_;
  }
  frame_sum_ = 0.0;
  frame_fill_ = 0;
}

bool PostRollDetector::recent_all_quiet() const {
  return std::all_of(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(recent_count_),
                     [this](double energy) { return energy <= floor_; });
}

std::uint64_t PostRollDetector::post_roll_samples() const {
  // The stop may lie ahead of the samples fed so far, where the unsigned subtraction would wrap.
  if (!stopping_ || processed_ < stop_position_) return 0;
  return processed_ - stop_position_;
}

}  // namespace vx::audio
