/*
 * Changes and reads the single guarded record of local inference. A reservation gives way to a
 * resident model once the load is reported, and ending the job leaves that model resident with its
 * idle clock running. State changes mostly go through transition, which skips them when the lock
 * fails, while queries answer with a value chosen for that case. Running activities are counted in
 * atomics whose handles can end without the lock. The idle thread, started with the first applied
 * settings, wakes at each interval and calls release_expired_models.
 */
#include "models/resource_manager.hpp"

#include <array>
#include <exception>

#include "common/threads.hpp"
#include "models/busy_work.hpp"
#include "models/estimates.hpp"
#include "store/runtime_flags.hpp"

namespace vx::models {
ResourceState::ResourceState() {
  for (auto& counter : activity_counters) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
}

std::uint64_t ResourceState::activity_count(ActivityKind kind) const {
  return activity_counters[static_cast<std::size_t>(kind)]->load();
}

ActivityHandle::ActivityHandle(ActivityCounter counter) : counter_(std::move(counter)) { counter_->fetch_add(1); }

ActivityHandle& ActivityHandle::operator=(ActivityHandle&& other) noexcept {
  // Drops the count this handle held, then takes over the other's without changing it. If a
  // Meeting handle receives a Dictation handle, Meeting falls by one and Dictation stays the same.
  // Without the self test, moving a handle onto itself would lose a count.
  if (this != &other) {
    if (counter_) counter_->fetch_sub(1);
    counter_ = std::move(other.counter_);
  }
  return *this;
}

ActivityHandle::~ActivityHandle() {
  // A moved-from handle holds a null pointer, so its count is not subtracted twice.
  if (counter_) counter_->fetch_sub(1);
}

namespace {

// What the update view needs to know of the state, read under its lock.
BusyWork busy_work(const ResourceState& state) {
  BusyWork work;
  work.update_restart = state.update_restart;
  // Handles can end while these are read, since dropping one takes no lock, so an activity that
  // has just finished may still be counted.
  work.dictation = state.activity_count(ActivityKind::Dictation);
  work.meetings = state.activity_count(ActivityKind::Meeting);
  work.ai_work = state.activity_count(ActivityKind::AiWork);
  work.model_installs = state.activity_count(ActivityKind::ModelInstall);
  work.media = state.activity_count(ActivityKind::MediaSupport);
  work.speech_job_holds_inference = state.speech_job.has_value();
  work.text_job_holds_inference = state.text_job.has_value();
  return work;
}

}  // namespace

std::optional<std::string> describe_busy_work(const ResourceState& state) {
  return describe_busy_work(busy_work(state));
}

bool idle_expired(std::optional<ResourceClock::time_point> idle_since, store::ModelRetention retention,
                  ResourceClock::time_point now) {
  const auto idle_for = [&](std::chrono::seconds period) {
    // No idle time means the model is not due. The age is cut to whole seconds: 599.9 s counts as
    // 599 and is not yet due after ten minutes, 600 s is.
    return idle_since && std::chrono::duration_cast<std::chrono::seconds>(now - *idle_since) >= period;
  };
  switch (retention) {
    case store::ModelRetention::Immediately:
      // True even without an idle time, so the caller must itself make sure that a model is loaded
      // and no job uses it.
      return true;
    case store::ModelRetention::TenMinutes:
      return idle_for(std::chrono::seconds(600));
    case store::ModelRetention::ThirtyMinutes:
      return idle_for(std::chrono::seconds(1'800));
    case store::ModelRetention::Exit:
      return false;
  }
  return false;
}

ResourceManager::ResourceManager(ResourceManagerOptions options)
    : options_(std::move(options)),
      state_(std::string(kResourceLockFailed)),
      server_status_(std::string(kResourceLockFailed)),
      retention_mirror_(static_cast<std::uint8_t>(store::ModelRetention::TenMinutes)) {}

// The idle thread (declared last) is stopped and joined first.
ResourceManager::~ResourceManager() = default;

Result<ResourceManager::StateGuard> ResourceManager::resource_state() { return state_.lock(); }

// A failed lock drops the change without telling the caller. fn runs with the state locked and
// must not call a method that locks it again.
template <typename Fn>
void ResourceManager::transition(Fn&& fn) {
  auto guard = state_.lock();
  if (guard) fn(**guard);
}

Result<ActivityHandle> ResourceManager::begin_tracked_operation(ActivityKind kind) {
  VX_ASSIGN_OR_RETURN(StateGuard guard, resource_state());
  if (guard->update_restart) return fail(std::string(kUpdateRestarting));
  // The handle raises the counter while the guard is still held, so begin_update_restart cannot
  // run between the test of the flag and the count.
  return ActivityHandle(guard->activity_counters[static_cast<std::size_t>(kind)]);
}

void ResourceManager::apply_resource_settings(const store::Settings& settings) {
  // Worker crash dumps are written only while dictations may be kept.
  store::do_not_save_dictations_flag().store(settings.doNotSaveDictations);
  transition([&](ResourceState& state) {
    state.one_stage = settings.memoryMode == store::MemoryMode::Sequential;
    state.retention = settings.modelRetention;
    // Stored inside the transition, so a failed lock leaves both the state and the mirror at the
    // previous retention.
    retention_mirror_.store(static_cast<std::uint8_t>(settings.modelRetention));
    state.erase_after_use = settings.doNotSaveDictations;
  });
  start_idle_thread();
}

store::ModelRetention ResourceManager::retention_mirror() const {
  return static_cast<store::ModelRetention>(retention_mirror_.load());
}

void ResourceManager::mark_model_busy(bool text_side) {
  transition([&](ResourceState& state) {
    ++state.generation;
    if (text_side) {
      state.text_idle_since.reset();
    } else {
      state.speech_idle_since.reset();
      // The model is wanted again, so a release requested earlier is withdrawn.
      state.speech_release_requested = false;
    }
  });
}

void ResourceManager::request_speech_release() {
  transition([](ResourceState& state) {
    if (state.speech_loaded) state.speech_release_requested = true;
  });
}

void ResourceManager::end_speech_job() {
  transition([&](ResourceState& state) {
    state.speech_job.reset();
    state.speech_reservation = {};
    // speech_loaded is left alone: a loaded model stays resident and its idle age counts from
    // here.
    state.speech_idle_since = options_.clock();
    ++state.generation;
  });
}

bool ResourceManager::speech_model_loaded() {
  auto guard = state_.lock();
  return !guard || (*guard)->speech_loaded.has_value();
}

void ResourceManager::note_speech_model_resident(std::string_view model_id) {
  transition([&](ResourceState& state) {
    // A report that arrives after its job ended, or for another model, is ignored; an empty
    // speech_job equals no id.
    if (state.speech_job != model_id) return;
    state.speech_loaded = std::string(model_id);
    state.speech_idle_since.reset();
    state.speech_release_requested = false;
    state.speech_reservation = {};
    ++state.generation;
  });
}

void ResourceManager::note_speech_model_unloaded() {
  transition([&](ResourceState& state) {
    state.speech_loaded.reset();
    state.speech_release_requested = false;
    if (state.speech_job) {
      // The job will load its model again: its memory is set aside once more.
      const MemoryNeed need = model_memory_need(*state.speech_job);
      state.speech_reservation = Reservation{state.speech_job, need.ram_bytes, need.gpu_bytes};
    } else {
      state.speech_reservation = {};
      // An earlier idle time is kept, so unloading does not restart the clock.
      if (!state.speech_idle_since) state.speech_idle_since = options_.clock();
    }
    ++state.generation;
  });
}

void ResourceManager::note_speech_load_abandoned() {
  transition([](ResourceState& state) {
    // Only the reservation goes. The job stays admitted until end_speech_job.
    state.speech_reservation = {};
    ++state.generation;
  });
}

void ResourceManager::note_local_model_use(std::string_view model_id) {
  transition([&](ResourceState& state) {
    if (state.text_job != model_id) return;
    state.text_loaded = std::string(model_id);
    state.text_idle_since.reset();
    state.text_reservation = {};
    ++state.generation;
  });
}

void ResourceManager::release_local_inference() {
  transition([&](ResourceState& state) {
    state.text_job.reset();
    state.text_reservation = {};
    state.text_idle_since = options_.clock();
    ++state.generation;
  });
}

void ResourceManager::forget_local_model_use() {
  transition([](ResourceState& state) {
    state.text_loaded.reset();
    state.text_idle_since.reset();
    state.text_reservation = {};
    ++state.generation;
  });
}

bool ResourceManager::text_model_in_use_state(std::string_view model_id) {
  auto guard = state_.lock();
  // release_local_inference does not reset text_cpu_fallback, so the job is compared first and a
  // value left by an earlier job is not reported.
  return guard && (*guard)->text_job == model_id && (*guard)->text_cpu_fallback;
}

bool ResourceManager::local_inference_unavailable() {
  auto held = state_.try_lock();
  // In doubt the conversation state is erased.
  if (!held || !*held) return true;
  // The answer is the erase-after-use setting, not whether inference can run.
  return (**held)->erase_after_use;
}

bool ResourceManager::text_engine_flag() {
  auto held = state_.try_lock();
  return held && *held && (**held)->one_stage;
}

std::uint64_t ResourceManager::resource_generation() {
  auto guard = state_.lock();
  // 0 is also the starting generation, so it does not tell a failed lock from a fresh state.
  return guard ? (*guard)->generation : 0;
}

bool ResourceManager::release_pending() {
  auto held = state_.try_lock();
  return held && *held && (**held)->speech_release_requested;
}

std::pair<bool, bool> ResourceManager::model_in_resource_use(std::string_view model_id) {
  auto guard = state_.lock();
  // When the state cannot be read the model counts as both in a job and resident, so it is not
  // taken for free.
  if (!guard) return {true, true};
  const ResourceState& state = **guard;
  return {state.speech_job == model_id || state.text_job == model_id,
          state.speech_loaded == model_id || state.text_loaded == model_id};
}

bool ResourceManager::local_inference_busy() {
  auto guard = state_.lock();
  return !guard || (*guard)->speech_job || (*guard)->text_job;
}

std::vector<std::string> ResourceManager::resident_model_ids() {
  std::vector<std::string> ids;
  auto held = state_.try_lock();
  // An empty list can also mean that the lock was held, so it does not prove that no model is
  // resident.
  if (!held || !*held) return ids;
  const ResourceState& state = ***held;
  if (state.speech_loaded) ids.push_back(*state.speech_loaded);
  if (state.text_loaded) ids.push_back(*state.text_loaded);
  return ids;
}

void ResourceManager::forget_removed_model(std::string_view model_id) {
  transition([&](ResourceState& state) {
    // Several fields may name the model, but generation rises once at most: a model both resident
    // and reserved adds one, an unknown id adds none. Running jobs are left as they are.
    bool changed = false;
    if (state.speech_loaded == model_id) {
      state.speech_loaded.reset();
      state.speech_release_requested = false;
      state.speech_idle_since.reset();
      changed = true;
    }
    if (state.speech_reservation.model_id == model_id) {
      state.speech_reservation = {};
      changed = true;
    }
    if (state.text_loaded == model_id) {
      state.text_loaded.reset();
      state.text_idle_since.reset();
      changed = true;
    }
    if (state.text_reservation.model_id == model_id) {
      state.text_reservation = {};
      changed = true;
    }
    if (changed) ++state.generation;
  });
}

Result<> ResourceManager::begin_update_restart() {
  VX_ASSIGN_OR_RETURN(StateGuard guard, resource_state());
  // Checked and set under one lock, so that no activity can begin in between.
  if (auto busy = describe_busy_work(*guard)) return fail(std::move(*busy));
  guard->update_restart = true;
  return {};
}

std::optional<Result<ResourceManager::StateGuard>> ResourceManager::try_state() { return state_.try_lock(); }

std::optional<std::string> ResourceManager::try_describe_busy_work() {
  auto held = state_.try_lock();
  if (!held || !*held) return std::string(kCannotConfirmIdle);
  return describe_busy_work(***held);
}

void ResourceManager::clear_update_restart() {
  transition([](ResourceState& state) { state.update_restart = false; });
}

void ResourceManager::start_idle_thread() {
  // A failed start still uses up the once flag, because the lambda returns normally; later
  // settings do not try again.
  std::call_once(idle_once_, [this] {
    auto thread = start_named_thread(thread_names::kResourceIdle, [this](std::stop_token stop) { idle_loop(stop); });
    // Without the thread nothing is released by age; admission still releases when memory is short.
    if (!thread) return;
    idle_thread_ = std::move(*thread);
    idle_started_.store(true);
  });
}

bool ResourceManager::idle_thread_started() const { return idle_started_.load(); }

void ResourceManager::idle_loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(idle_mutex_);
      if (idle_wake_.wait_for(lock, stop, options_.idle_interval, [] { return false; })) return;
      // The predicate above is always false, so wait_for returns false after a timeout and after a
      // stop alike; this test is what ends the loop.
      if (stop.stop_requested()) return;
    }
    try {
      release_expired_models();
    } catch (const std::exception&) {
      // A failed tick releases nothing; the next one tries again.
    }
  }
}

ResourceManager& resource_manager() {
  // The manager is never deleted, so the pointer captured by the probe stays valid.
  static ResourceManager* instance = [] {
    auto* manager = new ResourceManager();  // lives until exit with its idle thread
    // The update view's restart blocker reads this state without ever waiting for its lock.
    set_busy_work_probe([manager]() -> std::optional<BusyWork> {
      auto held = manager->try_state();
      if (!held || !*held) return std::nullopt;
      return busy_work(***held);
    });
    return manager;
  }();
  return *instance;
}

}  // namespace vx::models
