// diarization_worker_standin --diarization-worker MODELS AUDIO OUTPUT: plays a speaker-labelling
// worker that misbehaves in the way the last component of MODELS names:
//   valid           two overlapping turns, exit 0        version-2        "version":2, exit 0
//   misordered      starts going back, exit 0            extra-top-key    an unknown top-level key
//   extra-turn-key  a turn with an unknown key (valid)    blank-error      "out.error" of spaces, exit 1
//   long-error      5,000 characters in "out.error"      sleep            sleeps 60 s
//   segv            dies of SIGSEGV                      no-output        exit 0 without "out.json"
// Any other name exits 3.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string scenario = fs::path(argv[2]).filename().string();
  const fs::path output = argv[4];
  fs::path error_file = output;
  error_file.replace_extension("error");
  if (scenario == "valid") {
    write(output, R"({"version":1,"turns":[{"start":0.5,"end":1.25,"speaker":0},{"start":1.0,"end":1.5,"speaker":1}]})");
    return 0;
  }
  if (scenario == "version-2") {
    write(output, R"({"version":2,"turns":[]})");
    return 0;
  }
  if (scenario == "misordered") {
    write(output, R"({"version":1,"turns":[{"start":1.0,"end":1.5,"speaker":0},{"start":0.5,"end":0.75,"speaker":1}]})");
    return 0;
  }
  if (scenario == "extra-top-key") {
    write(output, R"({"version":1,"turns":[],"extra":true})");
    return 0;
  }
  if (scenario == "extra-turn-key") {
    write(output, R"({"version":1,"turns":[{"start":0.5,"confidence":0.9,"end":1.0,"speaker":2}]})");
    return 0;
  }
  if (scenario == "blank-error") {
    write(error_file, "   \t  ");
    return 1;
  }
  if (scenario == "long-error") {
    std::string text;
    for (int i = 0; i < 5'000; ++i) text += static_cast<char>('a' + i % 26);
    write(error_file, text);
    return 1;
  }
  if (scenario == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (scenario == "segv") {
    // The default action, not a sanitizer's handler: this death by signal is the scenario.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    return 0;
  }
  if (scenario == "no-output") return 0;
  return 3;
}
