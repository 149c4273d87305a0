#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The stand-in Moonshine runtime's "recognition": a pure function of the samples and their rate,
// so that audio lost on the way, or delivered at the wrong rate, changes the text. The audio is cut
// into 20 ms frames; each run of voiced frames becomes one word of a fixed list, chosen by the
// run's length; 0.5 s of quiet ends the line (utterance) being built.
namespace vx::test::moonshine_standin {

inline constexpr std::array<std::string_view, 8> kWords = {"alpha", "bravo",   "charlie", "delta",
                                                           "echo",  "foxtrot", "golf",    "hotel"};
inline constexpr double kVoicedRms = 0.01;
inline constexpr std::size_t kQuietFramesEndingLine = 25;

struct StandinLine {
  std::string text;
  double start = 0.0;     // seconds from the stream's first sample
  double duration = 0.0;  // up to the end of its last voiced frame
  std::uint64_t id = 0;
  bool complete = false;
};

class StandinTranscriber {
 public:
  // Frames are rate / 50 samples long; a change of rate drops the partial frame.
  void add(const float* samples, std::size_t count, std::int32_t rate) {
    if (rate <= 0) return;
    if (rate != rate_) {
      rate_ = rate;
      pending_.clear();
    }
    const std::size_t frame_length = static_cast<std::size_t>(rate) / 50;
    if (frame_length == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
      pending_.push_back(samples[i]);
      if (pending_.size() == frame_length) {
        frame(pending_, rate);
        pending_.clear();
      }
    }
  }

  // The end of the stream: a running word and line are closed.
  void finish() {
    end_run();
    if (open_line_) close_line();
  }

  const std::vector<StandinLine>& lines() const { return lines_; }
  double seconds() const { return seconds_; }

  // The lines' texts joined by single spaces.
  std::string text() const {
    std::string out;
    for (const StandinLine& line : lines_) {
      if (line.text.empty()) continue;
      if (!out.empty()) out += ' ';
      out += line.text;
    }
    return out;
  }

 private:
  void frame(const std::vector<float>& samples, std::int32_t rate) {
    double sum = 0.0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    const bool voiced = samples.empty() ? false : (sum / static_cast<double>(samples.size())) >= kVoicedRms * kVoicedRms;
    const double frame_seconds = static_cast<double>(samples.size()) / rate;
    if (voiced) {
      if (!open_line_) {
        lines_.push_back(StandinLine{"", seconds_, 0.0, next_id_++, false});
        open_line_ = true;
      }
      ++run_frames_;
      quiet_frames_ = 0;
      lines_.back().duration = seconds_ + frame_seconds - lines_.back().start;
    } else {
      end_run();
      if (open_line_ && ++quiet_frames_ >= kQuietFramesEndingLine) close_line();
    }
    seconds_ += frame_seconds;
  }

  void end_run() {
    if (run_frames_ == 0) return;
    StandinLine& line = lines_.back();
    if (!line.text.empty()) line.text += ' ';
    line.text += kWords[run_frames_ % kWords.size()];
    run_frames_ = 0;
  }

  void close_line() {
    lines_.back().complete = true;
    open_line_ = false;
    quiet_frames_ = 0;
  }

  std::int32_t rate_ = 0;
  std::vector<float> pending_;
  std::vector<StandinLine> lines_;
  std::uint64_t next_id_ = 1;
  std::size_t run_frames_ = 0;
  std::size_t quiet_frames_ = 0;
  bool open_line_ = false;
  double seconds_ = 0.0;
};

}  // namespace vx::test::moonshine_standin
