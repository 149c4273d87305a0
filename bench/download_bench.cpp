// A full install of a 500 MB model from the HTTPS stand-in, the way the model library runs one
// (begin_model_install: the pinned download into a staging folder, the check of the staged file,
// the activation, then the background check the library asks for), against a bare libcurl
// transfer to a file followed by one EVP SHA-256 pass over it from the same server; prints both
// times, their ratio (goal: at most 1.15), the bytes the install read back for hashing (goal: 0)
// and the growth of the peak resident set during the install (goal: below 16 MiB).
//
//   build/bench/download_bench [folder]   (default: the system's temporary folder)

#include <algorithm>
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

#include "common/task_pool.hpp"
#include "models/catalog.hpp"
#include "models/downloads.hpp"
#include "models/estimates.hpp"
#include "models/install_plan.hpp"
#include "models/install_state.hpp"
#include "models/install_worker.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/pin_table.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 500'000'000;
constexpr int kRounds = 3;
constexpr std::string_view kModel = "qwen3-4b-instruct-2507";
constexpr std::string_view kRepository = "Qwen/bench";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

// Fills the file with pseudo-random words from a fixed seed, so each run serves the same bytes. A
// block is 131,072 words of 8 bytes, or 1,048,576 bytes, so memory use does not grow with the
// file.
bool write_test_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < kFileBytes;) {
    for (auto& word : block) word = rng();
    // The last block is cut to what remains: after 476 whole blocks (499,122,176 bytes) only
    // 877,824 bytes are written.
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, kFileBytes - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  // A failed write leaves the stream's error state set, so the loop does not test each write.
  return static_cast<bool>(out);
}

// Returns the digest as 64 lower-case hex digits, or an empty string when the file cannot be
// opened. Reading in 256 KiB pieces keeps the 500 MB out of memory.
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
  // The zero padding matters because the digests are compared as text: byte 10 must become "0a",
  // not "a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The kernel's record of this process's peak resident set, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of the label; stol then passes over the blanks and stops before the
    // unit, so "VmHWM:   20480 kB" gives 20480. Without such a line the result is -1.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets the peak back to the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// libcurl expects the number of bytes taken, while fwrite counts items, hence the multiplication.
// A smaller number than was offered, as on a full disk, makes libcurl abort the transfer with an
// error.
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
  // Only the connection is redirected. The URL keeps its host name, which is still the name the
  // server's certificate is checked against, using the CA file set above.
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  const CURLcode code = curl_easy_perform(easy);
  // libcurl does not copy this list, so it may be freed only once the transfer is over.
  curl_slist_free_all(to);
  curl_easy_cleanup(easy);
  // Closing flushes the buffered tail to the file; the digest pass below reopens it by path and
  // would otherwise miss those bytes.
  std::fclose(file);
  // An HTTP error reply still counts as CURLE_OK here, so it is the digest comparison that rejects
  // an error page saved as the file.
  return code == CURLE_OK && sha256_file(out) == want;
}

// One install of the model through the model library's road, then the background check; false
// with the reason on stderr when it did not end ready.
bool full_install(const fs::path& models, vx::models::InstallSources sources, vx::models::ModelVerifier& verifier,
                  const std::string& file, const std::string& sha) {
  using namespace vx::models;
  // The call only starts the install; its progress is then followed by polling the tracker.
  if (auto started = begin_model_install(models, kModel, sources); !started) {
    std::fprintf(stderr, "the install did not start: %s\n", started.error().c_str());
    return false;
  }
  for (;;) {
    // A missing entry is taken as the end of the install, while a failed one is recognised by its
    // status and message.
    const auto entry = install_tracker().install_entry_snapshot(kModel);
    if (!entry) break;
    if (entry->status == InstallStatus::Failed) {
      std::fprintf(stderr, "the install failed: %s\n", entry->message.value_or("").c_str());
      return false;
    }
    // The pause keeps the polling from using up a core during the measurement, at the price of
    // about 2 ms on the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // What the library asks once the model is there.
  const fs::path installed = optional_model_dir(models, kModel) / file;
  VerifyOutcome outcome = verifier.verify(false, models, installed, kFileBytes, sha);
  // The first call may only have set the check going, so its answer is stale once the verifier is
  // idle and the question is put again. If it is still checking after ten minutes, the install
  // counts as not ready.
  if (outcome == VerifyOutcome::Checking) {
    verifier.wait_idle(std::chrono::minutes(10));
    outcome = verifier.verify(false, models, installed, kFileBytes, sha);
  }
  if (outcome != VerifyOutcome::Ready) {
    std::fprintf(stderr, "the installed model is not ready\n");
    return false;
  }
  return true;
}

}  // namespace

// Prepares the served file, its pin row and the server, then alternates install and bare transfer
// for each round. Exits with 0 when the time and memory goals are met, 2 when one is missed, and 1
// when a step fails.
int main(int argc, char** argv) {
  using namespace vx::models;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  // The process id keeps runs that share a base folder apart.
  const fs::path work = base / fmt::format("voxtane-download-bench-{}", ::getpid());
  const fs::path root = work / "root";
  const fs::path state = work / "state";
  const LocalTextModel* row = find_local_text_model(kModel);
  if (row == nullptr) {
    std::fprintf(stderr, "no local text model %s\n", std::string(kModel).c_str());
    return 1;
  }
  const std::string file(row->file.name);
  // The folders below the root repeat the path of the download URL built further down, so the two
  // must change together.
  const fs::path served = root / std::string(kRepository) / "resolve" / std::string(kRevision) / file;
  fs::create_directories(served.parent_path());
  fs::create_directories(state);
  // The tool is found relative to this executable: build/bench/download_bench leads to
  // build/tools/https_stand_in.
  const fs::path tool = fs::canonical(fs::path(argv[0])).parent_path().parent_path() / "tools" / "https_stand_in";

  std::printf("writing %llu bytes of test data...\n", static_cast<unsigned long long>(kFileBytes));
  if (!write_test_file(served)) {
    std::fprintf(stderr, "cannot write the test file\n");
    return 1;
  }
  const std::string sha = sha256_file(served);
  {
    // The enclosing block closes the stream, so the row is on disk before the table is read back.
    std::ofstream pins(work / "test-pins.tsv");
    pins << kPinTableHeader << "\n"
         << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", pin_family::kLocalText, kModel, file, file, kFileBytes,
                        sha, kRepository, kRevision);
  }
  auto table = PinTable::read_file(work / "test-pins.tsv");
  if (!table) {
    std::fprintf(stderr, "cannot read the bench's pins: %s\n", table.error().c_str());
    return 1;
  }
  const PinTables pins = pin_tables_from(*table);

  vx::platform::ProcessCommand serve;
  serve.program = tool;
  serve.arguments = {"--root", root.string(), "--state", state.string()};
  auto server = vx::platform::start_process(serve);
  if (!server) {
    std::fprintf(stderr, "cannot start %s\n", tool.c_str());
    return 1;
  }
  // The port file in the state folder is the sign that the server is up; the wait for it lasts at
  // most 20 seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(state / "port") && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string port;
  std::ifstream(state / "port") >> port;
  // The form is host:port:new host:new port. The two empty leading fields match any host and port,
  // so every connection goes to the local server.
  const std::string connect_to = "::127.0.0.1:" + port;
  const std::string url = fmt::format("https://huggingface.co/{}/resolve/{}/{}", kRepository, kRevision, file);

  DownloadEndpoints endpoints = production_download_endpoints();
  endpoints.http.ca_file = state / "ca.pem";
  endpoints.http.connect_to = {connect_to};

  double best_install = 1e9;
  double best_bare = 1e9;
  long growth_kib = 0;
  std::uint64_t read_back = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new, empty models folder for each round makes every install download the whole file again.
    const fs::path models = work / fmt::format("models-{}", round);
    fs::create_directories(models);
    // A fresh verification state, as after a start.
    ModelVerifier verifier;
    const ModelReadiness readiness(pins, verifier);
    ResourceManager resources;
    vx::TaskPool pool{2};
    InstallSources sources;
    sources.readiness = &readiness;
    sources.resources = &resources;
    sources.table = &*table;
    sources.endpoints = endpoints;
    sources.pool = &pool;
    sources.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };

    // The reset must come before the reading, so that the growth counts from the current resident
    // set and not from an earlier peak, such as that of a previous round.
    reset_peak_rss();
    const long before = peak_rss_kib();
    // This counter runs on across rounds, so only its difference belongs to this install; the
    // verifier is new each round and its own count is used as it stands.
    const std::uint64_t hashed = bytes_hashed_total();
    const auto t0 = Clock::now();
    if (!full_install(models, sources, verifier, file, sha)) return 1;
    const double install = std::chrono::duration<double>(Clock::now() - t0).count();
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);
    read_back = std::max({read_back, bytes_hashed_total() - hashed, verifier.bytes_hashed()});
    // Lets the pool's remaining work finish, outside the timed part, before the folder is deleted.
    pool.drain(Clock::now() + std::chrono::seconds(30));
    fs::remove_all(models);

    fs::remove(work / "bare.bin");
    const auto t1 = Clock::now();
    if (!bare_download(url, state / "ca.pem", connect_to, work / "bare.bin", sha)) {
      std::fprintf(stderr, "bare download failed\n");
      return 1;
    }
    const double bare = std::chrono::duration<double>(Clock::now() - t1).count();
    fs::remove(work / "bare.bin");
    std::printf("round %d: full install %.2f s (%.0f MB/s), bare libcurl + SHA-256 %.2f s (%.0f MB/s)\n", round + 1,
                install, kFileBytes / install / 1e6, bare, kFileBytes / bare / 1e6);
    best_install = std::min(best_install, install);
    best_bare = std::min(best_bare, bare);
  }
  server->stop();
  fs::remove_all(work);

  // Each side's best may come from a different round: installs of 2.4, 2.2 and 2.3 s against bare
  // runs of 2.1, 2.3 and 2.0 s give 2.2 / 2.0 = 1.10.
  const double ratio = best_install / best_bare;
  std::printf("time ratio (full install / bare, best of %d): %.3f (goal <= 1.15)\n", kRounds, ratio);
  std::printf("bytes read back for hashing during an install: %llu (goal 0)\n",
              static_cast<unsigned long long>(read_back));
  std::printf("peak resident set growth during the install: %.1f MiB (goal < 16 MiB)\n", growth_kib / 1024.0);
  // Growth is in KiB, so the limit is 16,384; exactly 16 MiB misses the goal, while a ratio of
  // exactly 1.15 meets it.
  return ratio <= 1.15 && growth_kib < 16 * 1024 ? 0 : 2;
}
