// Verifies a 2 GiB file the way a model is verified (foreground, no receipt) and hashes the same
// file with `sha256sum` in the same run, then reports both throughputs and their ratio.
//
//   build/bench/verify_bench [folder]   (default: the system's temporary folder)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/model_verification.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 2ull << 30;
constexpr int kRounds = 3;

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

// The first word `sha256sum` prints for the file, read from its standard output.
std::string run_sha256sum(const fs::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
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
    auto t0 = Clock::now();
    const std::string again = run_sha256sum(file);
    reference.push_back(mib_per_s(Clock::now() - t0));
    all_ready = all_ready && again == digest;

    // A fresh state and no receipts file: the whole file is hashed.
    fs::remove(root / vx::models::kReceiptsFileName, ec);
    vx::models::ModelVerifier verifier;
    t0 = Clock::now();
    const auto outcome = verifier.verify(true, root, file, kFileBytes, digest);
    ours.push_back(mib_per_s(Clock::now() - t0));
    all_ready = all_ready && outcome == vx::models::VerifyOutcome::Ready && verifier.bytes_hashed() == kFileBytes;
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours_median = median(ours);
  const double reference_median = median(reference);
  for (int round = 0; round < kRounds; ++round) {
    std::printf("round %d: verify_model_file %.0f MiB/s, sha256sum %.0f MiB/s\n", round + 1, ours[round],
                reference[round]);
  }
  std::printf("median: verify_model_file %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2f\n", ours_median,
              reference_median, ours_median / reference_median);
  std::printf("digest %s, verdicts %s\n", digest.c_str(), all_ready ? "all ready" : "NOT ALL READY");
  fs::remove_all(root, ec);
  return all_ready ? 0 : 1;
}
