// Verifies a 2 GiB file the way a model is verified (foreground, no receipt) and, in the same run,
// hashes as many bytes with a bare OpenSSL EVP SHA-256 loop over a buffer already in memory (what
// `openssl speed -evp sha256` measures), then reports both throughputs and their ratio (goal at
// least 0.95); then locates a 2 GiB models folder built around the same file (every byte of it
// checked against an identity list) beside the same reference. `sha256sum` gives the digest.
//
//   build/bench/verify_bench [folder]   (default: the system's temporary folder)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/model_verification.hpp"
#include "setup/locate.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 2ull << 30;
constexpr int kRounds = 3;
constexpr double kGoalRatio = 0.95;

// The bare reference: kFileBytes through EVP SHA-256, 64 KiB at a time from one buffer in memory.
std::chrono::duration<double> time_bare_evp() {
  std::vector<unsigned char> block(64 * 1024);
  std::mt19937_64 rng(7);
  for (auto& byte : block) byte = static_cast<unsigned char>(rng());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto t0 = Clock::now();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) EVP_DigestUpdate(ctx, block.data(), block.size());
  EVP_DigestFinal_ex(ctx, digest, &length);
  const auto elapsed = Clock::now() - t0;
  EVP_MD_CTX_free(ctx);
  return elapsed;
}

// Writes kFileBytes of pseudo-random data (1 MiB blocks, each differing).
bool write_test_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < kFileBytes; written += block.size() * 8) {
    for (auto& word : block) word = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

// The first word `sha256sum` prints for the files (the first file's digest), read from its
// standard output.
std::string run_sha256sum(const std::vector<fs::path>& paths) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv = {const_cast<char*>("sha256sum")};
    for (const fs::path& path : paths) argv.push_back(const_cast<char*>(path.c_str()));
    argv.push_back(nullptr);
    ::execvp("sha256sum", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  std::array<char, 512> buf;
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return out.substr(0, out.find(' '));
}

double mib_per_s(std::chrono::duration<double> seconds) {
  return static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / seconds.count();
}

std::string run_sha256sum(const fs::path& path) { return run_sha256sum(std::vector<fs::path>{path}); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_small(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A models folder whose Moonshine Small encoder is the 2 GiB file (a hard link, no second copy),
// with the runtime and the other model files small; its identity list from sha256sum. Returns the
// list's text and every file of the folder, or nothing when it cannot be built.
std::optional<std::pair<std::string, std::vector<fs::path>>> make_bundle(const fs::path& bundle, const fs::path& big,
                                                                          const std::string& big_digest) {
  const fs::path runtime = bundle / "moonshine/runtime/linux-x64/lib";
  const fs::path small = bundle / "moonshine/models/small-streaming-123m-en";
  std::error_code ec;
  fs::create_directories(small, ec);
  fs::create_hard_link(big, small / "encoder.ort", ec);
  if (ec) return std::nullopt;
  std::string groups;
  std::vector<fs::path> files;
  const auto group = [&](std::string_view id, const fs::path& folder, const std::vector<std::string>& names) {
    std::string entries;
    for (const std::string& name : names) {
      const fs::path path = folder / name;
      if (name != "encoder.ort") write_small(path, "bench " + name);
      const std::string digest = name == "encoder.ort" ? big_digest : run_sha256sum(path);
      entries += fmt::format(R"({}{{"name": "{}", "bytes": {}, "sha256": "{}"}})", entries.empty() ? "" : ", ", name,
                             fs::file_size(path), digest);
      files.push_back(path);
    }
    groups += fmt::format(R"({}{{"id": "{}", "directory": "{}", "files": [{}]}})", groups.empty() ? "" : ", ", id,
                          fs::relative(folder, bundle).string(), entries);
  };
  group("moonshine-runtime", runtime, {"libmoonshine.so", "libonnxruntime.so"});
  group("moonshine-small", small,
        {"adapter.ort", "cross_kv.ort", "decoder_kv.ort", "encoder.ort", "frontend.model.ort", "frontend.weights.ort",
         "streaming_config.json", "tokenizer.bin"});
  return std::pair{fmt::format(R"({{"schemaVersion": 1, "platform": "linux-x86_64", "groups": [{}]}})", groups),
                   files};
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path(ec);
  std::string pattern = (base / "voxtane-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "Cannot create a folder in %s\n", base.c_str());
    return 1;
  }
  const fs::path root = fs::canonical(pattern);
  const fs::path file = root / "model.bin";
  std::printf("Writing %llu bytes to %s\n", static_cast<unsigned long long>(kFileBytes), file.c_str());
  if (!write_test_file(file)) {
    std::fprintf(stderr, "Cannot write the test file.\n");
    fs::remove_all(root, ec);
    return 1;
  }

  // The reference digest; this run also brings the file into the page cache, so that both sides
  // are then measured on the same footing.
  const std::string digest = run_sha256sum(file);
  if (digest.size() != 64) {
    std::fprintf(stderr, "sha256sum did not run.\n");
    fs::remove_all(root, ec);
    return 1;
  }

  std::vector<double> ours, reference;
  bool all_ready = true;
  for (int round = 0; round < kRounds; ++round) {
    reference.push_back(mib_per_s(time_bare_evp()));

    // A fresh state and no receipts file: the whole file is hashed.
    fs::remove(root / vx::models::kReceiptsFileName, ec);
    vx::models::ModelVerifier verifier;
    const auto t0 = Clock::now();
    const auto outcome = verifier.verify(true, root, file, kFileBytes, digest);
    ours.push_back(mib_per_s(Clock::now() - t0));
    all_ready = all_ready && outcome == vx::models::VerifyOutcome::Ready && verifier.bytes_hashed() == kFileBytes;
  }

  const double ours_median = median(ours);
  const double reference_median = median(reference);
  for (int round = 0; round < kRounds; ++round) {
    std::printf("round %d: verify_model_file %.0f MiB/s, bare EVP %.0f MiB/s, ratio %.3f\n", round + 1, ours[round],
                reference[round], ours[round] / reference[round]);
  }
  std::printf("median: verify_model_file %.0f MiB/s, bare EVP %.0f MiB/s, ratio %.3f (goal >= %.2f): %s\n",
              ours_median, reference_median, ours_median / reference_median, kGoalRatio,
              ours_median / reference_median >= kGoalRatio ? "met" : "missed");
  std::printf("digest %s, verdicts %s\n", digest.c_str(), all_ready ? "all ready" : "NOT ALL READY");

  // Locating a models folder reads every byte of it the same way.
  const auto bundle = make_bundle(root / "bundle", file, digest);
  bool located = bundle.has_value();
  std::vector<double> locate, folder_reference;
  for (int round = 0; located && round < kRounds; ++round) {
    folder_reference.push_back(mib_per_s(time_bare_evp()));
    const auto t0 = Clock::now();
    const auto entries = vx::setup::verify_models_bundle(bundle->first, root / "bundle");
    locate.push_back(mib_per_s(Clock::now() - t0));
    located = located && entries.has_value() && entries->contains("moonshine_small_dir");
    if (!entries) std::printf("locate refused: %s\n", entries.error().c_str());
  }
  if (located) {
    for (int round = 0; round < kRounds; ++round) {
      std::printf("round %d: locate_models %.0f MiB/s, bare EVP %.0f MiB/s\n", round + 1, locate[round],
                  folder_reference[round]);
    }
    std::printf("median: locate_models %.0f MiB/s, bare EVP %.0f MiB/s, ratio %.3f\n", median(locate),
                median(folder_reference), median(locate) / median(folder_reference));
  } else {
    std::printf("locate pass: NOT ACCEPTED\n");
  }
  fs::remove_all(root, ec);
  return all_ready && located ? 0 : 1;
}
