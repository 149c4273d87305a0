#include <thread>

#include "models/resource_manager.hpp"
#include "store/diagnostics.hpp"

// Stopping the local text server ends a process and waits for it, so it never happens under the
// resource-state lock: the server is only taken out of its record there (by trying that record's
// lock once), and the record of the loaded text model is cleared only once the server is really
// gone. Admissions therefore never wait behind a kill, and no lock is awaited while another is held.
namespace vx::models {

void ResourceManager::set_text_server_record(std::shared_ptr<TextServerRecord> record) {
  std::lock_guard lock(record_mutex_);
  text_server_ = std::move(record);
}

ResourceManager::Taken ResourceManager::take_text_server() {
  std::lock_guard lock(record_mutex_);
  // A server whose stop failed earlier is tried again before anything else.
  if (stranded_server_) return Taken{TakeOutcome::Taken, std::move(stranded_server_)};
  if (!text_server_) return Taken{TakeOutcome::NotRunning, nullptr};
  auto held = text_server_->try_lock();
  if (!held || !*held) return Taken{TakeOutcome::Busy, nullptr};
  std::unique_ptr<LocalTextServer>& server = ***held;
  if (!server) return Taken{TakeOutcome::NotRunning, nullptr};
  return Taken{TakeOutcome::Taken, std::move(server)};
}

ResourceManager::Taken ResourceManager::take_resident_text_server(ResourceState& state, std::string& model_id) {
  model_id = state.text_loaded.value_or(std::string());
  Taken taken = take_text_server();
  if (taken.outcome == TakeOutcome::NotRunning) {
    // No server holds the model: the record is stale.
    state.text_loaded.reset();
    ++state.generation;
  }
  return taken;
}

bool ResourceManager::shut_down_taken(std::unique_ptr<LocalTextServer> server, std::string_view model_id) {
  const std::uint32_t pid = server->process_id();
  const auto stopped = server->shut_down();
  forget_server_pid(pid);
  if (stopped) return true;
  store::record_recognition_event("text-server-stop-failed", model_id, pid);
  std::lock_guard lock(record_mutex_);
  stranded_server_ = std::move(server);
  return false;
}

void ResourceManager::finish_text_server_stop(Taken taken, const std::string& model_id) {
  if (taken.outcome != TakeOutcome::Taken) return;
  if (!shut_down_taken(std::move(taken.server), model_id)) return;
  auto guard = state_.lock();
  if (!guard) return;
  ResourceState& state = **guard;
  if (state.text_loaded == model_id) {
    state.text_loaded.reset();
    ++state.generation;
  }
}

bool ResourceManager::stop_local_text_server() {
  Taken taken = take_text_server();
  if (taken.outcome != TakeOutcome::Taken) return false;
  return shut_down_taken(std::move(taken.server), {});
}

void ResourceManager::set_release_hooks(ReleaseHooks hooks) {
  std::lock_guard lock(hooks_mutex_);
  options_.hooks = std::move(hooks);
}

ReleaseHooks ResourceManager::release_hooks() const {
  // A copy, so that a hook runs without the lock and a registration never waits for a release.
  std::lock_guard lock(hooks_mutex_);
  return options_.hooks;
}

void ResourceManager::release_punctuation_worker() {
  if (auto release = release_hooks().release_punctuation_worker) release();
}

void ResourceManager::release_idle_models() {
  release_punctuation_worker();
  Taken taken;
  std::string text_model;
  {
    auto guard = state_.lock();
    if (!guard) return;
    ResourceState& state = **guard;
    if (state.speech_job || state.text_job) return;
    if (state.speech_loaded && !state.speech_release_requested) state.speech_release_requested = true;
    if (state.text_loaded) taken = take_resident_text_server(state, text_model);
  }
  finish_text_server_stop(std::move(taken), text_model);
}

void ResourceManager::wait_for_release() {
  // Each look waits for the lock: release_pending answers "no" whenever another thread holds the
  // state, which would end the wait while the recognition side still holds its model.
  const auto still_requested = [this] {
    auto guard = state_.lock();
    return guard && (*guard)->speech_release_requested;
  };
  const auto start = ResourceClock::now();
  while (still_requested() && ResourceClock::now() - start < options_.release_wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ResourceManager::release_expired_models() {
  if (auto idle_release = release_hooks().punctuation_idle_release) idle_release(retention_mirror());
  Taken taken;
  std::string text_model;
  {
    auto guard = state_.lock();
    if (!guard) return;
    ResourceState& state = **guard;
    // Nothing is released while local inference is in use.
    if (state.speech_job || state.text_job) return;
    const auto now = options_.clock();
    const bool text_due = state.text_loaded && idle_expired(state.text_idle_since, state.retention, now);
    if (state.speech_loaded && !state.speech_release_requested &&
        idle_expired(state.speech_idle_since, state.retention, now)) {
      state.speech_release_requested = true;
    }
    if (text_due) taken = take_resident_text_server(state, text_model);
  }
  finish_text_server_stop(std::move(taken), text_model);
}

Result<ServerStatusRecord::Guard> ResourceManager::lock_server_status() { return server_status_.lock(); }

void ResourceManager::forget_server_pid(std::uint32_t process_id) {
  auto guard = server_status_.lock();
  if (!guard) return;
  if (**guard && (**guard)->process_id == process_id) (*guard)->reset();
}

}  // namespace vx::models
