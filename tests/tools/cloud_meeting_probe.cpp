// cloud_meeting_probe --key KEY --model ID WAV: transcribes WAV with the OpenRouter speech model ID,
// in this process, and prints one line
//   {"text":…,"segments":[…],"warnings":[…],"completeness":"complete"|"incomplete"}   or   {"error":"…"}
// (segments in the transcript history files' form). A stand-in is reached through
// VOXTANE_TEST_CA_FILE and VOXTANE_TEST_CONNECT_TO. Exits 0 after a result, 1 after an error,
// 2 on a bad command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/cloud_speech.hpp"
#include "result_line.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: cloud_meeting_probe --key KEY --model ID WAV\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> key;
  std::optional<std::string> model;
  std::optional<std::string> wav;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--key" || arg == "--model") && i + 1 < argc) {
      (arg == "--key" ? key : model) = argv[++i];
    } else if (!arg.starts_with("--") && !wav) {
      wav = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!key || !model || !wav) return usage();

  vx::meetings::CloudSpeechSettings settings{*model, vx::platform::SecretBytes(std::string_view(*key))};
  const vx::meetings::CancelToken token;
  auto result = vx::meetings::transcribe_file_with_openrouter(settings, *wav, token);
  std::printf("%s\n", vx::test::result_line(result).c_str());
  std::fflush(stdout);
  return result ? 0 : 1;
}
