/*
 * Lists the input devices and models again and puts them in the Runtime before a snapshot is
 * built. get_snapshot runs the listing on the task pool before it takes the main lock, stores the
 * results under that lock, and releases it before build_app_snapshot takes it again.
 * refresh_model_list does the model part alone, on the calling thread.
 */
#include "app/snapshot_command.hpp"

#include <optional>
#include <utility>

#include "app/meeting_capture.hpp"
#include "app/runtime.hpp"
#include "common/task_pool.hpp"
#include "models/library.hpp"

namespace vx::app {

std::vector<Model> snapshot_models(const std::filesystem::path& models_dir,
                                   const std::vector<setup::ModelListEntry>& entries) {
  std::vector<Model> models;
  models.reserve(entries.size());
  for (const setup::ModelListEntry& e : entries) {
    // A speech model this computer cannot run is not offered as a choice.
    if (e.kind == setup::ModelChoiceKind::Speech && !models::speech_model_runs_here(models_dir, e.id)) continue;
    // The initialiser is positional, so it must follow the member order of Model; installable and
    // removable are both bool and would swap unnoticed.
    models.push_back(Model{e.id, e.name, e.kind == setup::ModelChoiceKind::Speech ? ModelKind::Asr : ModelKind::Cleanup,
                           e.ready, e.state, e.description, e.sizeBytes, e.installable, e.removable});
  }
  return models;
}

SnapshotRefresh snapshot_refresh(const std::filesystem::path& models_dir) {
  return SnapshotRefresh{setup::list_input_devices(), snapshot_models(models_dir, setup::setup_speech_model_choices(models_dir))};
}

Result<> refresh_model_list(Runtime& runtime) {
  // Built before the lock is taken, so the main section is held just for the move.
  std::vector<Model> models = snapshot_models(runtime.models_dir(), setup::setup_speech_model_choices(runtime.models_dir()));
  VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
  main->models = std::move(models);
  return {};
}

Result<AppSnapshot> get_snapshot(Runtime& runtime, EventBus& events) {
  std::optional<SnapshotRefresh> refreshed;
  // The task writes to a local by reference, which works because this thread waits for it;
  // `refreshed` is filled once the error check has passed.
  VX_RETURN_IF_ERROR(task_pool().run_and_wait("snapshot_refresh", [&refreshed, &runtime](std::stop_token) {
    refreshed = snapshot_refresh(runtime.models_dir());
  }));
  VX_RETURN_IF_ERROR(system_audio_status(runtime, events));
  {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
    if (refreshed->devices) {
      main->devices.clear();
      for (setup::InputDevice& device : *refreshed->devices) {
        main->devices.push_back({std::move(device.id), std::move(device.name), device.isDefault});
      }
      // A listing that works again ends the earlier failure.
      main->deviceError.reset();
    } else {
      main->devices.clear();
      main->deviceError = std::move(refreshed->devices.error());
    }
    main->models = std::move(refreshed->models);
  }
  return build_app_snapshot(runtime);
}

}  // namespace vx::app
