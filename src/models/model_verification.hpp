#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/file_stamp.hpp"

// Whether a model or runtime file has its pinned size and SHA-256 digest, with receipts that
// stand in for hashing while the file's stamp is unchanged. Receipts of files that passed are
// kept in ".voxtane-verification-v1.json" of the root folder and outlive the process.
namespace vx::models {

enum class VerifyOutcome { Ready, Missing, Checking };

// The worst part: Checking over Missing over Ready; an empty set is Ready.
VerifyOutcome combine(std::span<const VerifyOutcome> parts);
VerifyOutcome combine(std::initializer_list<VerifyOutcome> parts);
// "ready", "missing", "checking".
std::string_view outcome_name(VerifyOutcome outcome);

inline constexpr std::string_view kReceiptsFileName = ".voxtane-verification-v1.json";

// The bounds of the verification state and of a receipts file.
struct VerificationLimits {
  std::size_t max_jobs = 512;
  std::size_t max_receipts = 512;
  std::size_t max_roots = 8;
  std::uint64_t max_receipts_file_bytes = 524'288;
};

// The SHA-256 of a file that must hold exactly `expected_bytes`, as 64 lower-case hexadecimal
// characters; "Cannot open model file: {}", "Cannot read model file: {}" or
// "Model file changed during verification.". Passes the hashing gate: a foreground hasher holds
// it for the whole file, a background hasher only for each chunk.
[[nodiscard]] Result<std::string> hash_model_file(const std::filesystem::path& path, std::uint64_t expected_bytes,
                                                  bool foreground);

// The process-wide gate that lets one hasher read at a time, foreground hashers first.
void enter_hashing_gate(bool foreground);
void leave_hashing_gate();

// Bytes read for hashing by this process so far (every hash_model_file call counts).
std::uint64_t bytes_hashed_total();

// One verification state: the receipts in memory, the roots whose receipts file was read, the
// queue of background checks and its "model-verification" thread. The process has one
// (process_verifier); a second instance behaves like a fresh process, which is how a restart is
// observed.
class ModelVerifier {
 public:
  explicit ModelVerifier(VerificationLimits limits = {});
  // Drops queued checks and waits for a running background check to end.
  ~ModelVerifier();
  ModelVerifier(const ModelVerifier&) = delete;
  ModelVerifier& operator=(const ModelVerifier&) = delete;

  // `root` is the folder whose receipts file records the check, `file` the full path, `bytes` and
  // `sha256` the pin. In the foreground the answer is Ready or Missing (hashing on this thread if
  // need be); in the background a file of the pinned size without a trusted receipt answers
  // Checking and is queued for the "model-verification" thread.
  VerifyOutcome verify(bool foreground, const std::filesystem::path& root, const std::filesystem::path& file,
                       std::uint64_t bytes, std::string_view sha256);

  // Waits until no check is queued or running; false when the timeout passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Bytes this state had hashed, foreground and background.
  std::uint64_t bytes_hashed() const;
  // Jobs waiting in the background queue now.
  std::size_t queued_jobs() const;

  // Receipts under `root` for the regular files below `folder` whose digest a download took as it
  // stored them (remember_streamed_digest) and whose stamp is unchanged; the receipts file is
  // written once after.
  void record_streamed(const std::filesystem::path& root, const std::filesystem::path& folder);

  // Called on the "model-verification" thread when it has emptied its queue and one of its checks
  // confirmed a file (a file that fails leaves no receipt, so it never calls again by itself).
  void set_confirmed_listener(std::function<void()> listener);

  // Opaque; shared with the background thread, which may outlive a call.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The state of this process, created on first use and kept until exit.
ModelVerifier& process_verifier();

// process_verifier().record_streamed(...).
void record_streamed_receipts(const std::filesystem::path& root, const std::filesystem::path& folder);

// process_verifier().verify(...).
VerifyOutcome verify_model_file(bool foreground, const std::filesystem::path& root, const std::filesystem::path& file,
                                std::uint64_t bytes, std::string_view sha256);

}  // namespace vx::models
