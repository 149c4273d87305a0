// The OpenRouter stand-in as a program, for tests that run the real application against it:
//
//   openrouter_standin --state DIR [--script FILE]
//
// Makes a CA and writes it to DIR/ca.pem, loads the script (see tools/openrouter/stand_in.hpp),
// starts serving, then writes the port to DIR/port, so that a reader that sees the port finds the
// CA too. A `voxtane` started with VOXTANE_TEST_CA_FILE=DIR/ca.pem and VOXTANE_TEST_CONNECT_TO
// "::127.0.0.1:PORT" reaches it under the real host names. Every request is appended to
// DIR/requests.jsonl as one JSON line. Serves until SIGTERM or SIGINT.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_ca.hpp"
#include "tools/openrouter/stand_in.hpp"
#include "tools/stand_in_program.hpp"

namespace fs = std::filesystem;

namespace {

int usage() { return vx::test::stand_in_usage("usage: openrouter_standin --state DIR [--script FILE]\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> state;
  std::optional<fs::path> script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--state") {
      state = value;
    } else if (arg == "--script") {
      script = value;
    } else {
      return usage();
    }
  }
  if (!state) return usage();

  const sigset_t signals = vx::test::block_stop_signals();

  try {
    const vx::test::TestCa ca;
    ca.write_pem(*state / "ca.pem");
    vx::test::OpenRouterStandIn stand_in(ca, *state / "requests.jsonl");
    if (script) {
      std::ifstream in(*script, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "openrouter_standin: cannot read %s\n", script->c_str());
        return 1;
      }
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto loaded = stand_in.load_script(text); !loaded) {
        std::fprintf(stderr, "openrouter_standin: %s: %s\n", script->c_str(), loaded.error().c_str());
        return 1;
      }
    }
    vx::test::publish_port_and_wait(*state, stand_in.port(), signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "openrouter_standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
