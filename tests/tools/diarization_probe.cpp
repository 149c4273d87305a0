// diarization_probe MODELS WAV [--twice] [--modules]: runs the speaker-labelling run on WAV with
// the model and runtime of the models folder MODELS, in this process, and prints one line
//   {"turns":[{"start":…,"end":…,"speaker":…},…]}   or   {"error":"…"}
// --twice runs it a second time in the same process and prints a second line; --modules then
// prints {"modules":[…]}, the ONNX Runtime libraries the process holds.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/diarization/run.hpp"
#include "punctuation/ort_environment.hpp"

namespace d = vx::meetings::diarization;

namespace {

void print_run(const char* models, const char* audio) {
  auto turns = d::diarize_audio_file(models, audio);
  nlohmann::ordered_json out;
  if (!turns) {
    out["error"] = turns.error();
  } else {
    out["turns"] = nlohmann::ordered_json::array();
    for (const d::Turn& turn : *turns) {
      out["turns"].push_back({{"start", turn.start}, {"end", turn.end}, {"speaker", turn.speaker}});
    }
  }
  std::printf("%s\n", out.dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> positional;
  bool twice = false;
  bool modules = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--twice") == 0) {
      twice = true;
    } else if (std::strcmp(argv[i], "--modules") == 0) {
      modules = true;
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: diarization_probe MODELS WAV [--twice] [--modules]\n");
    return 2;
  }
  print_run(positional[0], positional[1]);
  if (twice) print_run(positional[0], positional[1]);
  if (modules) {
    nlohmann::json out;
    out["modules"] = vx::punctuation::loaded_onnx_runtime_modules().value_or(std::vector<std::string>{});
    std::printf("%s\n", out.dump().c_str());
  }
  std::fflush(stdout);
  return 0;
}
