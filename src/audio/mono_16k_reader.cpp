/*
 * Reads interleaved samples from a WAV stream, averages each frame into one mono value and passes
 * them to the resampler in blocks of one source second. After open, the caller repeats next_block
 * until it gives false or an error; done_ then makes later calls return false.
 */
#include "audio/mono_16k_reader.hpp"

#include "audio/resample.hpp"

namespace vx::audio {

Mono16kReader::Mono16kReader(WavSampleStream stream, SampleRule rule) : stream_(std::move(stream)), rule_(rule) {
  const std::uint64_t frames = stream_.channels == 0 ? 0 : stream_.samples.remaining() / stream_.channels;
  const std::uint32_t rate = stream_.sample_rate;
  // Every block gives at most ⌊block × 16000 ÷ rate⌋ samples, so this bound holds for the sum.
  capacity_ = rate == 0 || rate == kSpeechSampleRate ? frames : frames * kSpeechSampleRate / rate + 1;
  block_.reserve(rate);
}

Result<Mono16kReader> Mono16kReader::open(const std::filesystem::path& path, SampleRule rule) {
  VX_ASSIGN_OR_RETURN(WavSampleStream stream, open_wav_sample_stream(path));
  return Mono16kReader(std::move(stream), rule);
}

Result<bool> Mono16kReader::next_block(std::vector<float>& out) {
  if (done_) return false;
  const std::uint16_t channels = stream_.channels;
  const std::uint32_t rate = stream_.sample_rate;
  block_.clear();
  for (;;) {
    float sum = 0.0f;
    std::uint16_t taken = 0;
    for (; taken < channels; ++taken) {
      auto sample = stream_.samples.next();
      if (!sample) break;
      // Frames gathered in this call are lost with the error; blocks already appended to out stay.
      if (!*sample) {
        done_ = true;
        return fail(sample->error());
      }
      sum += rule_(**sample);
    }
    // Three samples of a stereo file end with taken at 1, so the block is discarded; four end with
    // taken at 0, and the short last block is still converted.
    if (taken < channels) {
      done_ = true;
      if (taken != 0) {
        inside_frame_ = true;
        return false;
      }
      break;
    }
    block_.push_back(sum / static_cast<float>(channels));
    if (block_.size() == rate) break;
  }
  if (block_.empty()) return false;
  const std::vector<float> converted = resample_to_16k(block_, rate);
  out.insert(out.end(), converted.begin(), converted.end());
  return true;
}

}  // namespace vx::audio
