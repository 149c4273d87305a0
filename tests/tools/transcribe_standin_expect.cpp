// transcribe_standin_expect WAV: prints the text the stand-in Granite runtime gives for the whole
// of a 16 kHz mono file sent as one section.
#include <cstdio>

#include "tool_wav.hpp"
#include "transcribe_standin/standin_text.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: transcribe_standin_expect WAV\n");
    return 2;
  }
  auto audio = vx::test::read_mono_wav(argv[1]);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().c_str());
    return 1;
  }
  if (audio->rate != 16'000) {
    std::fprintf(stderr, "%s is not at 16 kHz\n", argv[1]);
    return 1;
  }
  const std::string text = vx::test::transcribe_standin::standin_transcript(audio->samples.data(), audio->samples.size());
  std::printf("%s\n", text.c_str());
  return 0;
}
