#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cancellation.hpp"
#include "ai/local_text_wait.hpp"
#include "cleanup/text_engine.hpp"
#include "common/result.hpp"
#include "models/resource_manager.hpp"
#include "store/store.hpp"

// What every AI operation shares: its registration in the slot of its kind, so that one of each
// kind runs at a time; the AI context read from the data directory; and the marked wait for local
// text inference.
namespace vx::ai {

inline constexpr std::string_view kOperationAlreadyRunning =
    "This operation is already running. Wait for it to finish or cancel it.";

// A started AI operation: its hold on the AI-work counter, its slot and its own cancel flag.
// Releasing it (or dropping it) empties the slot while the slot still holds this flag, then lets
// the counter go.
class AiOperationGuard {
 public:
  AiOperationGuard(AiOperationGuard&& other) noexcept;
  AiOperationGuard& operator=(AiOperationGuard&& other) noexcept;
  AiOperationGuard(const AiOperationGuard&) = delete;
  AiOperationGuard& operator=(const AiOperationGuard&) = delete;
  ~AiOperationGuard();

  // The operation's flag, raised by the cancel operations of its kind.
  const std::atomic<bool>& cancelled() const { return *flag_; }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
  void release();

 private:
  friend Result<AiOperationGuard> begin_ai_operation(AiOperationSlot& slot, models::ResourceManager& resources);
  AiOperationGuard(models::ActivityHandle activity, AiOperationSlot& slot, std::shared_ptr<std::atomic<bool>> flag);

  std::optional<models::ActivityHandle> activity_;
  AiOperationSlot* slot_ = nullptr;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The AI-work counter, then the slot: the guard with a fresh flag in the slot, the counter's
// refusal, the slot's poisoned sentence, or "This operation is already running. ..." while the slot
// holds a flag.
[[nodiscard]] Result<AiOperationGuard> begin_ai_operation(AiOperationSlot& slot,
                                                          models::ResourceManager& resources = models::resource_manager());

// What AI features read of the AI settings and the user settings.
struct AiContext {
  std::string openrouter_model;  // the AI settings' text model
  std::string notes_model;       // the `notesModel` setting
  bool notes_use_openrouter = false;
  bool text_cpu = false;  // `textAcceleration` "cpu"
};

// Both files read under the data-store lock; the first failure's sentence.
[[nodiscard]] Result<AiContext> load_ai_context(const store::StoreContext& store);

// mark_model_busy on the text side, then wait_for_local_text_model. On success the caller holds an
// admission and ends it with release_local_inference. A failed wait releases nothing (the admission
// in force is another job's) and takes back only this caller's busy mark: the idle stamp it cleared
// returns while no job has the text side and nobody stamped it since.
[[nodiscard]] Result<> wait_for_marked_local_text_model(models::ResourceManager& resources, std::string_view job,
                                                        std::string_view model_id, std::string_view label,
                                                        std::uint64_t seconds, const std::atomic<bool>* cancel,
                                                        const std::atomic<bool>* stop);

// The end of a local text job that wait_for_marked_local_text_model admitted: the model recorded as
// in use after a success (`failure` none), forgotten after a failure that says "not installed" or
// "unavailable"; the engine's slots erased when local inference is unavailable; the admission
// released.
void end_marked_local_text_job(models::ResourceManager& resources, cleanup::LocalTextEngine& engine,
                               std::string_view model_id, const std::optional<std::string>& failure);

}  // namespace vx::ai
