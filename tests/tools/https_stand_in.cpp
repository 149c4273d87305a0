// The HTTPS stand-in as a program, for tests and benchmarks that talk to it from another process:
//
//   https_stand_in --root DIR --state DIR [--slow NAME:BYTES_PER_SECOND]...
//                  [--answer PATH=STATUS:FILE]... [--stall PATH]...
//
// --answer answers every request for exactly PATH (any method) with STATUS and the bytes of FILE;
// --stall never answers a request for PATH. Makes a CA, writes it to STATE/ca.pem, starts serving, then writes the port to STATE/port (so a
// reader that sees the port finds the CA too), appends "HOST PATH" per request to
// STATE/requests.log, and serves until it receives SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/https_stand_in.hpp"
#include "support/test_ca.hpp"
#include "tools/stand_in_program.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
  return vx::test::stand_in_usage(
      "usage: https_stand_in --root DIR --state DIR [--slow NAME:BYTES_PER_SECOND]... [--answer PATH=STATUS:FILE]... "
      "[--stall PATH]...\n");
}

}  // namespace

int main(int argc, char** argv) {
  vx::test::StandInOptions options;
  std::optional<fs::path> state;
  std::vector<std::pair<std::string, vx::test::ScriptedReply>> answers;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--root") {
      options.root = value;
    } else if (arg == "--state") {
      state = value;
    } else if (arg == "--slow") {
      const std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) return usage();
      options.slow[value.substr(0, colon)] = std::strtoull(value.c_str() + colon + 1, nullptr, 10);
    } else if (arg == "--answer") {
      const std::size_t equals = value.find('=');
      const std::size_t colon = value.find(':', equals == std::string::npos ? 0 : equals);
      if (equals == std::string::npos || colon == std::string::npos) return usage();
      std::ifstream in(value.substr(colon + 1), std::ios::binary);
      if (!in) return usage();
      vx::test::ScriptedReply reply;
      reply.status = std::atoi(value.substr(equals + 1, colon - equals - 1).c_str());
      reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      answers.emplace_back(value.substr(0, equals), std::move(reply));
    } else if (arg == "--stall") {
      vx::test::ScriptedReply reply;
      reply.stall_before_head = true;
      answers.emplace_back(value, std::move(reply));
    } else {
      return usage();
    }
  }
  if (!state || options.root.empty()) return usage();

  const sigset_t signals = vx::test::block_stop_signals();

  try {
    options.request_log = *state / "requests.log";
    const vx::test::TestCa ca;
    ca.write_pem(*state / "ca.pem");
    vx::test::HttpsStandIn stand_in(ca, options);
    for (auto& [path, reply] : answers) stand_in.script(path, std::move(reply));
    vx::test::publish_port_and_wait(*state, stand_in.port(), signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "https_stand_in: %s\n", e.what());
    return 1;
  }
  return 0;
}
