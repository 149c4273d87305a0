// moonshine_standin_expect [--16k] WAV: prints the text the stand-in Moonshine runtime gives for
// the whole file (at the file's rate, or brought to 16 kHz first as the recognition worker does).
#include <cstdio>
#include <string>

#include "audio/resample.hpp"
#include "moonshine_standin/standin_transcriber.hpp"
#include "tool_wav.hpp"

int main(int argc, char** argv) {
  const bool to_16k = argc == 3 && std::string(argv[1]) == "--16k";
  if (argc != 2 && !to_16k) {
    std::fprintf(stderr, "usage: moonshine_standin_expect [--16k] WAV\n");
    return 2;
  }
  auto audio = vx::test::read_mono_wav(argv[argc - 1]);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().c_str());
    return 1;
  }
  if (to_16k) {
    audio->samples = vx::audio::resample_to_16k(audio->samples, audio->rate);
    audio->rate = vx::audio::kSpeechSampleRate;
  }
  vx::test::moonshine_standin::StandinTranscriber transcriber;
  transcriber.add(audio->samples.data(), audio->samples.size(), static_cast<std::int32_t>(audio->rate));
  transcriber.finish();
  std::printf("%s\n", transcriber.text().c_str());
  return 0;
}
