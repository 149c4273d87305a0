/*
 * Controls the start and end of AI work. Beginning an operation takes a tracked activity and puts
 * a cancel flag in the slot for its kind, and the returned guard gives both back when it is
 * released or destroyed. The remaining functions gather the settings an operation needs under the
 * data store lock and bracket a job on the local text model, with the wait before it and the
 * bookkeeping after it.
 */
#include "ai/operations.hpp"

#include <utility>

#include "ai/settings.hpp"
#include "cleanup/local_generation.hpp"
#include "store/settings_file.hpp"

namespace vx::ai {

// The slot is kept by address and must outlive the guard. The flag is shared with the slot, and
// release() later compares the two.
AiOperationGuard::AiOperationGuard(models::ActivityHandle activity, AiOperationSlot& slot,
                                   std::shared_ptr<std::atomic<bool>> flag)
    : activity_(std::move(activity)), slot_(&slot), flag_(std::move(flag)) {}

AiOperationGuard::AiOperationGuard(AiOperationGuard&& other) noexcept
    : activity_(std::move(other.activity_)), slot_(std::exchange(other.slot_, nullptr)), flag_(other.flag_) {
  // Empties the source explicitly, so only one guard holds the activity whatever the handle's own
  // move leaves behind.
  other.activity_.reset();
}

AiOperationGuard& AiOperationGuard::operator=(AiOperationGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the current operation first; otherwise its flag would stay in the old slot and
    // block later operations there.
    release();
    activity_ = std::move(other.activity_);
    other.activity_.reset();
    slot_ = std::exchange(other.slot_, nullptr);
    flag_ = other.flag_;
  }
  return *this;
}

AiOperationGuard::~AiOperationGuard() { release(); }

// Can be called repeatedly: the first call nulls slot_, and a moved-from guard has none. The slot
// is let go before the activity handle.
void AiOperationGuard::release() {
  if (slot_ != nullptr) {
    // A later operation of the same kind may own the slot by now; its flag stays.
    auto held = std::exchange(slot_, nullptr)->lock();
    if (held && **held == flag_) (**held).reset();
  }
  activity_.reset();
}

Result<AiOperationGuard> begin_ai_operation(AiOperationSlot& slot, models::ResourceManager& resources) {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity, resources.begin_tracked_operation(models::ActivityKind::AiWork));
  // Every early return below drops the handle with the refusal.
  VX_ASSIGN_OR_RETURN(auto held, slot.lock());
  // A filled slot refuses even when its flag is already raised: a cancelled operation counts as
  // running until its guard lets go.
  if (*held) return fail(std::string(kOperationAlreadyRunning));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  *held = flag;
  return AiOperationGuard(std::move(activity), slot, std::move(flag));
}

Result<AiContext> load_ai_context(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  (void)guard;
  // Both files are read under the one lock, so a writer that takes it cannot change one between
  // the two reads.
  VX_ASSIGN_OR_RETURN(const AiSettings ai, read_ai_settings_file(store.data_dir()));
  VX_ASSIGN_OR_RETURN(const store::Settings settings, store::load_settings(store.data_dir()));
  AiContext context;
  context.openrouter_model = ai.model;
  context.notes_model = settings.notesModel;
  context.notes_use_openrouter = ai.backend == AiBackend::openrouter;
  context.text_cpu = settings.textAcceleration == store::TextAcceleration::Cpu;
  return context;
}

Result<> wait_for_marked_local_text_model(models::ResourceManager& resources, std::string_view job,
                                          std::string_view model_id, std::string_view label, std::uint64_t seconds,
                                          const std::atomic<bool>* cancel, const std::atomic<bool>* stop) {
  std::optional<models::ResourceClock::time_point> cleared;
  // Read before the model is marked busy, because a refused wait has to put this stamp back. If it
  // was empty, nothing is restored.
  if (auto state = resources.resource_state()) cleared = (*state)->text_idle_since;
  resources.mark_model_busy(true);
  Result<> admitted = wait_for_local_text_model(resources, job, model_id, label, seconds, cancel, stop);
  if (admitted || !cleared) return admitted;
  // Without its stamp back an idle model would stay loaded for good.
  if (auto state = resources.resource_state()) {
    models::ResourceState& s = **state;
    // Other work may have changed the state during the wait, so the old stamp returns only if no
    // job runs, no newer stamp exists and the model is still loaded.
    if (!s.text_job && !s.text_idle_since && s.text_loaded) {
      s.text_idle_since = cleared;
      ++s.generation;
    }
  }
  return admitted;
}

void end_marked_local_text_job(models::ResourceManager& resources, cleanup::LocalTextEngine& engine,
                               std::string_view model_id, const std::optional<std::string>& failure) {
  if (!failure) {
    resources.note_local_model_use(model_id);
  } else if (failure->find("not installed") != std::string::npos || failure->find("unavailable") != std::string::npos) {
    resources.forget_local_model_use();
  }
  // Erasing comes before the release, while this job still holds local inference. Its result is
  // ignored so that the release happens regardless.
  if (resources.local_inference_unavailable()) (void)cleanup::erase_local_generation_state(engine);
  resources.release_local_inference();
}

}  // namespace vx::ai
