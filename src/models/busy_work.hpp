#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one sentence that says which running work a restart for an update would cut off.
namespace vx::models {

inline constexpr std::string_view kCannotConfirmIdle = "Voxtane cannot confirm that background work has finished.";

// What the restart blocker reads of the process-wide resource state: the update-restart flag, the
// live handles of each tracked activity, and whether a job holds local inference.
struct BusyWork {
  bool update_restart = false;
  std::uint64_t dictation = 0;
  std::uint64_t meetings = 0;
  std::uint64_t ai_work = 0;
  std::uint64_t model_installs = 0;
  std::uint64_t media = 0;
  bool speech_job_holds_inference = false;
  bool text_job_holds_inference = false;
};

// The first busy activity as a sentence, none when nothing runs. The caller has the resource state
// locked while it reads `work` out of it.
std::optional<std::string> describe_busy_work(const BusyWork& work);

// Reads the resource state with one attempt at its lock; none when the lock is held elsewhere or
// poisoned. The resource state's owner installs it at start-up.
using BusyWorkProbe = std::function<std::optional<BusyWork>()>;
void set_busy_work_probe(BusyWorkProbe probe);

// Why a restart for an update would cut off running work right now, none when nothing would be.
// Never waits for the resource state: a busy or poisoned lock gives kCannotConfirmIdle. Without an
// installed probe no work can be tracked, so nothing blocks.
std::optional<std::string> restart_blocker();

}  // namespace vx::models
