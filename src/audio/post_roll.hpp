#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace vx::audio {

// Why a post-roll ended; `none` while it is still running.
enum class PostRollReason { none, quiet, maximum };

// "quiet" or "maximum" ("" for none), as the capture's diagnostics name them.
std::string_view post_roll_reason_text(PostRollReason reason);

// Decides, from the captured samples alone, when the recording after a stop may end:
// once the recent 10 ms frames are all at or below the noise floor learned before
// the stop ("quiet"), or after 600 ms of audio ("maximum"). One per capture stream;
// fed every mono sample in order from the audio callback. Never allocates.
class PostRollDetector {
 public:
  static constexpr std::size_t kRecentFrames = 20;
  static constexpr std::size_t kHistogramBins = 81;

  // A detector for a stream of `rate` samples per second.
  static PostRollDetector create(std::uint32_t rate);

  // Marks the stop at sample position `stop_position` and fixes the noise floor; later calls are ignored.
  void enter_stop(std::uint64_t stop_position);

  // Feeds one sample; returns the reason when this sample ends the post-roll. Not called once ended.
  PostRollReason push(float sample);

  // Feeds `samples` in order as `push` does, up to the one that ends the post-roll; returns how
  // many were fed and the reason. Before the stop no sample can end it, so the run is not
  // looked at sample by sample.
  std::pair<std::size_t, PostRollReason> push_all(std::span<const float> samples);

  // Samples fed since the stop position while stopping (0 before the stop or when behind it).
  std::uint64_t post_roll_samples() const;

  bool stopping() const { return stopping_; }
  double floor() const { return floor_; }
  PostRollReason reason() const { return reason_; }
  std::uint32_t frame_length() const { return frame_length_; }

 private:
  explicit PostRollDetector(std::uint32_t rate);
  bool recent_all_quiet() const;
  void complete_frame();

  std::uint32_t frame_length_;
  std::uint64_t maximum_samples_;
  std::uint64_t minimum_samples_;
  std::uint64_t quiet_span_samples_;
  std::uint64_t processed_ = 0;
  double frame_sum_ = 0.0;
  std::uint32_t frame_fill_ = 0;
  std::array<double, kRecentFrames> recent_{};
  std::size_t recent_count_ = 0;
  std::size_t recent_next_ = 0;
  std::array<std::uint64_t, kHistogramBins> histogram_{};
  std::uint64_t histogram_frames_ = 0;
  bool stopping_ = false;
  std::uint64_t stop_position_ = 0;
  double floor_ = 1e-6;
  PostRollReason reason_ = PostRollReason::none;
};

}  // namespace vx::audio
