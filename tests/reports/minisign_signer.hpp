#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// Standard base64 with padding, as the release feed carries keys and signatures.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Debian's minisign with password-less keys made for one test.
class MinisignSigner {
 public:
  // Runs minisign; fails the test when it does not succeed.
  void run(std::vector<std::string> arguments) const {
    platform::ProcessCommand command;
    command.program = "/usr/bin/minisign";
    command.arguments = std::move(arguments);
    auto done = platform::run_to_completion(command, std::chrono::seconds(30));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->status.success()) << done->output;
  }

  void make_key(std::string_view name) const {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/minisign")) << "install Debian's minisign (scripts/install-deps.sh)";
    run({"-G", "-W", "-p", path(name, ".pub").string(), "-s", path(name, ".key").string()});
  }

  // Base64 of the whole public-key file: the form the build's key setting takes.
  std::string public_key(std::string_view name) const { return base64(read_text_file(path(name, ".pub"))); }

  // The whole signature file of `file` with the trusted comment (a legacy one with `legacy`).
  std::string signature_file(std::string_view name, const std::filesystem::path& file, const std::string& comment,
                             bool legacy = false) const {
    const std::filesystem::path out = temp_ / "out.minisig";
    std::vector<std::string> arguments = {"-S", "-W", "-s", path(name, ".key").string(), "-m", file.string(),
                                          "-x", out.string(), "-t", comment};
    if (legacy) arguments.push_back("-l");
    run(arguments);
    return read_text_file(out);
  }

  // What the manifest's `signature` member holds.
  std::string signature(std::string_view name, const std::filesystem::path& file, const std::string& comment) const {
    return base64(signature_file(name, file, comment));
  }

 private:
  std::filesystem::path path(std::string_view name, std::string_view suffix) const {
    return temp_ / (std::string(name) + std::string(suffix));
  }
  TempDir temp_;
};

}  // namespace vx::test
