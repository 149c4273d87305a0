// A scripted stand-in for the punctuation worker: started like the real one (the flag, the
// listener's address, the token in the environment), it speaks the real protocol and commits the
// breaches a test asks for. VX_PEER_SCRIPT holds comma-separated steps:
//   silent                never connects
//   no-token              connects and sends nothing ("connected" once the parent took it)
//   bad-token             sends a token that differs in one digit
//   exit-after-token      ends once the token is sent
//   evidence=self|parent|two|elsewhere   what the Ready reply claims (default self)
//   delay=N:MS            waits MS milliseconds before answering request N
//   wrong-number=N        answers request N with the previous number
//   err=N:Kind            answers request N with {"Err": Kind}
// VX_PEER_LOG names a file that gets "pid number op" per request; VX_PEER_MARK a folder in which
// it creates "started", "connected" and "request-N" (before answering N) as it goes.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/worker_protocol.hpp"

namespace {

using namespace vx;
using namespace vx::punctuation;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Each mark holds the peer's process id.
void mark(const std::string& name) {
  const std::string folder = env("VX_PEER_MARK");
  if (folder.empty()) return;
  // Written under a temporary name and renamed, so that a test never reads half a mark.
  const std::string path = folder + "/" + name;
  std::ofstream(path + ".tmp") << ::getpid();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

bool read_exact(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<std::byte*>(out);
  std::size_t done = 0;
  while (done < size) {
    auto got = platform::receive_some(fd, std::span(bytes + done, size - done));
    if (!got) return false;
    if (!*got) continue;
    if (**got == 0) return false;
    done += **got;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto sent = platform::send_some(fd, std::as_bytes(std::span(bytes.data() + done, bytes.size() - done)));
    if (!sent) return false;
    if (!*sent) continue;
    done += **sent;
  }
  return true;
}

std::size_t word_count(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::size_t count = 0;
  for (std::string word; in >> word;) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != kPunctuationWorkerFlag) return 1;
  auto token = platform::take_environment_variable(kPunctuationTokenVariable);
  if (!token) return 1;

  std::vector<std::string> steps;
  {
    std::istringstream in(env("VX_PEER_SCRIPT"));
    for (std::string step; std::getline(in, step, ',');) steps.push_back(step);
  }
  auto has = [&](std::string_view word) {
    for (const auto& step : steps) {
      if (step == word) return true;
    }
    return false;
  };
  auto value_of = [&](std::string_view key) -> std::string {
    for (const auto& step : steps) {
      if (step.starts_with(std::string(key) + "=")) return step.substr(key.size() + 1);
    }
    return {};
  };
  // "N:x" values keyed by request number.
  auto numbered = [&](std::string_view key) {
    std::map<std::uint64_t, std::string> out;
    for (const auto& step : steps) {
      if (!step.starts_with(std::string(key) + "=")) continue;
      const std::string rest = step.substr(key.size() + 1);
      const auto colon = rest.find(':');
      out[std::stoull(rest.substr(0, colon))] = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return out;
  };

  mark("started");
  if (has("silent")) wait_forever();
  auto connection = platform::connect_loopback(argv[2]);
  if (!connection) return 1;
  const int fd = connection->get();
  if (has("no-token")) {
    // The parent closes its listener once it has taken this connection; only then is it reading
    // the token, which is when the test wants to know.
    for (;;) {
      auto probe = platform::connect_loopback(argv[2]);
      if (!probe && probe.error().code == ECONNREFUSED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mark("connected");
    wait_forever();
  }
  mark("connected");
  std::string sent = *token;
  if (has("bad-token")) sent[0] = sent[0] == '0' ? '1' : '0';
  if (!write_all(fd, sent)) return 1;
  if (has("exit-after-token")) return 1;

  const auto delays = numbered("delay");
  const auto wrong_numbers = numbered("wrong-number");
  const auto errors = numbered("err");
  const std::string evidence_kind = value_of("evidence");
  const std::string log_path = env("VX_PEER_LOG");
  for (;;) {
    std::byte header[4];
    if (!read_exact(fd, header, sizeof header)) return 1;
    auto length = frame_length(header);
    if (!length) return 1;
    std::string body(*length, '\0');
    if (!read_exact(fd, body.data(), body.size())) return 1;
    auto request = read_punctuation_request(body);
    if (!request) return 1;
    const bool load = std::holds_alternative<LoadOperation>(request->operation);
    if (!log_path.empty()) {
      std::ofstream(log_path, std::ios::app) << ::getpid() << ' ' << request->request << ' '
                                             << (load ? "Load" : "Predict") << '\n';
    }
    const std::uint64_t number = request->request;
    mark("request-" + std::to_string(number));
    if (auto delay = delays.find(number); delay != delays.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(delay->second)));
    }

    Response response;
    response.request = wrong_numbers.contains(number) ? number - 1 : number;
    if (auto error = errors.find(number); error != errors.end()) {
      response.result = std::unexpected(*failure_from_name(error->second));
    } else if (load) {
      const Selection& selection = std::get<LoadOperation>(request->operation).selection;
      const std::string library = onnx_runtime_dll_path(selection.root).string();
      RuntimeEvidence evidence{static_cast<std::uint32_t>(::getpid()), {library}};
      if (evidence_kind == "parent") evidence.pid = static_cast<std::uint32_t>(::getppid());
      if (evidence_kind == "two") evidence.libraries.push_back(library);
      if (evidence_kind == "elsewhere") evidence.libraries = {(selection.directory / "libonnxruntime.so").string()};
      response.result = ReadyReply{evidence};
    } else {
      LabelsReply labels;
      labels.labels.assign(word_count(std::get<PredictOperation>(request->operation).text), PunctuationLabel::None);
      if (!labels.labels.empty()) labels.labels.back() = PunctuationLabel::Period;
      response.result = labels;
    }
    auto encoded = encode_punctuation_response(response);
    if (!encoded) return 1;
    if (!write_all(fd, *frame_message(*encoded))) return 1;
  }
}
