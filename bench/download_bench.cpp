// Downloads 1 GiB from the HTTPS stand-in the way an install does (download_model_file: streamed
// to disk, then read back for its SHA-256) and, in the same run, with a bare libcurl transfer to a
// file followed by one EVP SHA-256 pass over it; prints both times, their ratio (goal: at most
// 1.15) and the growth of the peak resident set during the pinned download (goal: below 16 MiB).
//
//   build/bench/download_bench [folder]   (default: the system's temporary folder)

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "models/downloads.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kRounds = 4;

bool write_test_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < kFileBytes; written += block.size() * 8) {
    for (auto& word : block) word = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

std::string sha256_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(262'144);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) EVP_DigestUpdate(ctx, buffer.data(), n);
  std::fclose(file);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The kernel's record of this process's peak resident set, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets the peak back to the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// A plain libcurl transfer to a file, then one digest pass: the floor the pinned download is held to.
bool bare_download(const std::string& url, const fs::path& ca, const std::string& connect_to, const fs::path& out,
                   const std::string& want) {
  std::FILE* file = std::fopen(out.c_str(), "wbe");
  if (file == nullptr) return false;
  CURL* easy = curl_easy_init();
  curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  const CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(to);
  curl_easy_cleanup(easy);
  std::fclose(file);
  return code == CURLE_OK && sha256_file(out) == want;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / fmt::format("voxtane-download-bench-{}", ::getpid());
  const fs::path root = work / "root";
  const fs::path state = work / "state";
  fs::create_directories(root);
  fs::create_directories(state);
  const fs::path tool = fs::canonical(fs::path(argv[0])).parent_path().parent_path() / "tools" / "https_stand_in";

  std::printf("writing %llu bytes of test data...\n", static_cast<unsigned long long>(kFileBytes));
  if (!write_test_file(root / "big.bin")) {
    std::fprintf(stderr, "cannot write the test file\n");
    return 1;
  }
  const std::string sha = sha256_file(root / "big.bin");

  vx::platform::ProcessCommand serve;
  serve.program = tool;
  serve.arguments = {"--root", root.string(), "--state", state.string()};
  auto server = vx::platform::start_process(serve);
  if (!server) {
    std::fprintf(stderr, "cannot start %s\n", tool.c_str());
    return 1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(state / "port") && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string port;
  std::ifstream(state / "port") >> port;
  const std::string connect_to = "::127.0.0.1:" + port;
  const std::string url = "https://huggingface.co/big.bin";

  vx::models::DownloadEndpoints endpoints = vx::models::production_download_endpoints();
  endpoints.http.ca_file = state / "ca.pem";
  endpoints.http.connect_to = {connect_to};
  const std::atomic<bool> cancel = false;

  double best_pinned = 1e9;
  double best_bare = 1e9;
  long growth_kib = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(work / "pinned.bin");
    reset_peak_rss();
    const long before = peak_rss_kib();
    const auto t0 = Clock::now();
    auto done = vx::models::download_model_file(endpoints, url, work / "pinned.bin", kFileBytes, sha, false, "model", 0,
                                                kFileBytes, "download-bench", cancel);
    const double pinned = std::chrono::duration<double>(Clock::now() - t0).count();
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);
    if (!done) {
      std::fprintf(stderr, "pinned download failed: %s\n", done.error().c_str());
      return 1;
    }
    fs::remove(work / "pinned.bin");

    fs::remove(work / "bare.bin");
    const auto t1 = Clock::now();
    if (!bare_download(url, state / "ca.pem", connect_to, work / "bare.bin", sha)) {
      std::fprintf(stderr, "bare download failed\n");
      return 1;
    }
    const double bare = std::chrono::duration<double>(Clock::now() - t1).count();
    fs::remove(work / "bare.bin");
    std::printf("round %d: pinned %.2f s (%.0f MiB/s), bare libcurl + SHA-256 %.2f s (%.0f MiB/s)\n", round + 1,
                pinned, kFileBytes / pinned / 1048576.0, bare, kFileBytes / bare / 1048576.0);
    best_pinned = std::min(best_pinned, pinned);
    best_bare = std::min(best_bare, bare);
  }
  server->stop();
  fs::remove_all(work);

  const double ratio = best_pinned / best_bare;
  std::printf("time ratio (pinned / bare, best of %d): %.3f (goal <= 1.15)\n", kRounds, ratio);
  std::printf("peak resident set growth during the pinned download: %.1f MiB (goal < 16 MiB)\n", growth_kib / 1024.0);
  return ratio <= 1.15 && growth_kib < 16 * 1024 ? 0 : 2;
}
