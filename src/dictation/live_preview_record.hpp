#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/guarded.hpp"

// What the live preview shares with the recognition thread: where the main recognition has got,
// and the mark that ends the preview.
namespace vx::dictation {

// The main recognition's position; the recognition thread bumps `changes` whenever it moves it.
struct PreviewProgress {
  std::uint32_t flag = 1;  // a position is present
  double value = 0.0;      // seconds of audio the main recognition has covered
  std::uint64_t changes = 0;
};

struct LivePreviewRecord {
  Guarded<PreviewProgress> progress{"Live preview state lock failed."};
  // Set once the dictation's capture has been consumed, and when the job lets the preview go.
  std::atomic<bool> stop = false;
};

}  // namespace vx::dictation
