// A local process that reaches the recognition worker's port, started like the worker itself
// ("--recognition-worker" and the listener's address, the token in VOXTANE_RECOGNITION_TOKEN).
// VX_TOKEN_PEER says what it does:
//   silent     never connects
//   token:N    sends the first N bytes of the token
//   wrong:N    sends the first N bytes of the token with the last of them changed
// Once the bytes are out it prints "sent" on its standard output, then waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/worker_link.hpp"

namespace {

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  if (argc < 3 || std::string_view(argv[1]) != "--recognition-worker") return 2;
  const char* script_text = std::getenv("VX_TOKEN_PEER");
  const char* token_text = std::getenv("VOXTANE_RECOGNITION_TOKEN");
  if (script_text == nullptr || token_text == nullptr) return 2;
  const std::string script = script_text;
  if (script == "silent") wait_forever();

  const std::size_t colon = script.find(':');
  if (colon == std::string::npos) return 2;
  const std::string mode = script.substr(0, colon);
  const std::size_t count = std::stoul(script.substr(colon + 1));
  std::string sent = std::string(token_text).substr(0, count);
  if (mode == "wrong" && !sent.empty()) sent.back() = sent.back() == '0' ? '1' : '0';
  if (mode != "wrong" && mode != "token") return 2;

  auto connection = platform::connect_loopback(argv[2]);
  if (!connection) return 1;
  std::string_view rest = sent;
  while (!rest.empty()) {
    auto moved = platform::send_some(connection->get(), std::as_bytes(std::span(rest.data(), rest.size())));
    if (!moved) return 1;
    if (*moved) rest.remove_prefix(**moved);
  }
  std::printf("sent\n");
  std::fflush(stdout);
  wait_forever();
}
