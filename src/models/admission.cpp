/*
 * Decides whether a speech or text job may start now and, if so, claims its job slot and memory
 * reservation in the shared ResourceState. Both public entries run the same loop in admit: probe
 * memory unlocked, judge the figures under the lock, then either claim the slot or release idle
 * models once and look again. The state's generation counter ties the two halves together, as
 * figures probed before a change are thrown away. Missing memory figures do not refuse a job; the
 * checks that need them are skipped.
 */
#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "common/saturating.hpp"
#include "models/estimates.hpp"
#include "models/resource_manager.hpp"

namespace vx::models {
namespace {

constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kWorkingOverhead = 268'435'456;
constexpr std::uint64_t kCriticalFree = 268'435'456;
// One budget for looks spoiled by a state change and for the look after a release pass.
constexpr unsigned kMaxLooks = 4;

// Stops at zero, because an unsigned wrap would turn a shortage into a huge free amount.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// 15 % of the machine's memory for the system, at least 1 GiB.
std::uint64_t system_reserve(const SystemMemory& memory) {
  // With 16 GiB in total the share is 2.4 GiB and is used; with 4 GiB it is 0.6 GiB, so 1 GiB is
  // kept instead.
  if (!memory.total_known) return kGiB;
  const auto share = static_cast<std::uint64_t>(static_cast<double>(memory.total_bytes) * 0.15);
  return share > kGiB ? share : kGiB;
}

std::string memory_refusal(std::string_view reason) {
  return fmt::format("{} {} Close another GPU application, choose CPU text processing, or use one model at a time.",
                     kMemoryUnavailable, reason);
}

}  // namespace

Result<> ResourceManager::admit_speech_inference(std::string_view model_id, std::string_view purpose) {
  // The job kind is empty because only the text branch of admit puts it in a message.
  return admit(Side::Speech, {}, model_id, purpose);
}

Result<> ResourceManager::admit_local_text_inference(std::string_view job_kind, std::string_view model_id,
                                                     std::string_view purpose) {
  return admit(Side::Text, job_kind, model_id, purpose);
}

void ResourceManager::write_advisory(const std::string& message) {
  const std::string line = fmt::format("Resource admission advisory: {} Loading will still be attempted.", message);
  if (options_.advisory_sink) {
    options_.advisory_sink(line);
  } else {
    std::fputs((line + "\n").c_str(), stderr);
  }
}

Result<> ResourceManager::admit(Side side, std::string_view job_kind, std::string_view model_id,
                                std::string_view purpose) {
  const bool speech = side == Side::Speech;
  bool released = false;
  std::optional<std::string> last_error;
  std::optional<std::string> advisory;
  unsigned attempts = 0;
  for (;;) {
    // The probes run without the lock; the generation tells whether the state moved meanwhile.
    const std::uint64_t seen = resource_generation();
    // Both probes have to follow the reading of the generation; taken before it, a change in
    // between would go unnoticed.
    const SystemMemory memory = options_.probes.system_memory();
    const std::optional<GpuMemory> gpu = options_.probes.gpu_memory();

    std::optional<std::string> shortfall;
    {
      VX_ASSIGN_OR_RETURN(StateGuard guard, resource_state());
      ResourceState& state = *guard;
      if (state.update_restart) return fail(std::string(kUpdateRestarting));
      if (state.generation != seen) {
        // Three stale looks are retried, the fourth gives up, so a constantly changing state
        // cannot keep the caller here for good.
        if (++attempts >= kMaxLooks) return fail(std::string(kAdmissionStayedBusy));
        continue;
      }
      if (speech) {
        if (state.speech_job) return fail(std::string(kSpeechAlreadyRunning));
        // One-stage mode is stricter for text: speech is stopped only by a running text job, while
        // text is also stopped by a speech model that is merely loaded.
        if (state.one_stage && state.text_job) return fail(std::string(kTextBlocksOneStage));
      } else {
        if (state.text_job) {
          return fail(fmt::format("Local text inference is busy. Wait for the current {} job or stop it first.",
                                  job_kind));
        }
        if (state.one_stage && (state.speech_job || state.speech_loaded)) {
          return fail(std::string(kSpeechBlocksOneStage));
        }
      }

      // A resident model already occupies its memory, so the free figures account for it and its
      // own need counts as zero below.
      const bool already_resident = speech ? state.speech_loaded == model_id : state.text_loaded == model_id;
      const MemoryNeed need = model_memory_need(model_id);
      // Taken off the free figures below, so that both sides are not admitted against the same
      // bytes.
      const Reservation& other = speech ? state.text_reservation : state.speech_reservation;

      if (model_ram_estimate(model_id) && memory.available_known) {
        const std::uint64_t ram = already_resident ? 0 : need.ram_bytes;
        // Example: 16 GiB in total, 10 GiB available and 1 GiB reserved by the other side leave
        // 6.6 GiB usable. A 6 GiB model needs 6.25 GiB with the overhead and passes; a 7 GiB one
        // falls short.
        const std::uint64_t demand = saturating_add(ram, kWorkingOverhead);
        if (released && !already_resident && memory.available_bytes < kCriticalFree) {
          return fail(memory_refusal(kRamCriticallyLow));
        }
        const std::uint64_t reserve = system_reserve(memory);
        const std::uint64_t usable =
            saturating_sub(saturating_sub(memory.available_bytes, reserve), other.ram_bytes);
        if (usable < demand) {
          std::string message = fmt::format(
              "Available RAM is below the estimate for {}: about {} plus working overhead, with {} reserved.", purpose,
              format_bytes(need.ram_bytes), format_bytes(reserve));
          // A resident model is admitted with a warning only; it sets no shortfall and so starts
          // no release pass.
          if (already_resident) {
            advisory = std::move(message);
          } else if (!released) {
            shortfall = std::move(message);
          }
          // After a release pass a RAM shortfall above the critical level is tolerated.
        }
      }

      bool cpu_fallback = false;
      // Skipped when RAM already fell short, since the release pass leads to a fresh look at both.
      // For a resident model the demand is zero and the test cannot fail.
      if (!shortfall && need.gpu_bytes != 0 && gpu) {
        const std::uint64_t gpu_demand = already_resident ? 0 : need.gpu_bytes;
        if (saturating_sub(gpu->free_bytes, other.gpu_bytes) < gpu_demand) {
          std::string message = fmt::format(
              "Selected CUDA device {} reports {} free ({} total) for {}; the estimate is about {} on one device.", 0,
              format_bytes(gpu->free_bytes), format_bytes(gpu->total_bytes), purpose, format_bytes(need.gpu_bytes));
          if (!released) {
            shortfall = std::move(message);
          } else if (speech) {
            return fail(memory_refusal(message));
          } else {
            cpu_fallback = true;  // the text job runs without the GPU
          }
        }
      }

      if (!shortfall) {
        // The claim is made under the same lock as the checks, so no other job can slip in
        // between.
        if (speech) {
          state.speech_job = std::string(model_id);
          state.speech_reservation = already_resident
                                         ? Reservation{}
                                         : Reservation{std::string(model_id), need.ram_bytes, need.gpu_bytes};
          state.speech_idle_since.reset();
          // Drops a release asked for while the model was idle, now that a job uses it.
          state.speech_release_requested = false;
        } else {
          state.text_job = std::string(model_id);
          // A job that falls back to the CPU reserves no GPU memory, which leaves that memory to a
          // speech job.
          state.text_reservation =
              already_resident ? Reservation{}
                               : Reservation{std::string(model_id), need.ram_bytes, cpu_fallback ? 0 : need.gpu_bytes};
          state.text_idle_since.reset();
          state.text_cpu_fallback = cpu_fallback;
        }
        // Makes the figures of any other admission that is between its probes and the lock stale.
        ++state.generation;
      }
    }

    if (!shortfall) {
      // Written after the lock is gone. last_error is set only if a release pass was needed; it is
      // then reported although the job was admitted.
      if (advisory) {
        write_advisory(*advisory);
      } else if (last_error) {
        write_advisory(*last_error);
      }
      return {};
    }

    // One release pass, outside the lock, then a fresh look.
    last_error = std::move(shortfall);
    release_idle_models();
    wait_for_release();
    // From here on neither check sets a shortfall again, so there is at most one release pass per
    // call.
    released = true;
    // After three stale looks the budget is used up, and the job is turned away even though idle
    // models were just released.
    if (attempts >= kMaxLooks - 1) return fail(std::string(kAdmissionStayedBusy));
    ++attempts;
  }
}

}  // namespace vx::models
