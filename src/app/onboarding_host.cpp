/*
 * Builds the host structures through which the setup steps reach the Runtime: plain records of
 * closures, paths and pointers to its locks. The closures read a fresh snapshot when called, so a
 * host can be built early and still see later settings. Many of them own a share of the Runtime,
 * which keeps the raw lock pointers beside them valid. For the same reason a host must not be
 * stored inside the Runtime, since the two would then keep each other alive.
 */
#include "app/onboarding_host.hpp"

#include <utility>

#include "ai/settings.hpp"
#include "app/model_list.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "app/snapshot_command.hpp"
#include "commands/row_sets.hpp"
#include "models/install_state.hpp"
#include "models/install_worker.hpp"
#include "models/library.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "setup/download_consent.hpp"
#include "setup/hardware_profile.hpp"
#include "setup/model_choices.hpp"
#include "setup/onboarding.hpp"
#include "setup/onboarding_microphone.hpp"
#include "setup/profile_apply.hpp"
#include "setup/progress.hpp"
#include "setup/queued_downloads.hpp"
#include "store/runtime_flags.hpp"

namespace vx::app {

namespace {

// Returns a function rather than the settings themselves, so its holder reads the current ones at
// each call. The closure keeps the Runtime alive for as long as it is held.
std::function<Result<store::Settings>()> settings_of(const std::shared_ptr<Runtime>& runtime) {
  return [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
}

}  // namespace

// A snapshot that cannot be built does not end the check here: its error is passed on in place of
// the settings, and the setup code decides what that means.
bool setup_needed(Runtime& runtime) {
  // A placeholder, since the result needs a value from the start; both branches below replace it.
  Result<store::Settings> settings = fail(std::string());
  if (auto snapshot = build_app_snapshot(runtime)) {
    settings = std::move(snapshot->settings);
  } else {
    settings = fail(snapshot.error());
  }
  return setup::setup_needed(settings, runtime.store().data_dir());
}

std::shared_ptr<const setup::OnboardingHost> onboarding_host(const std::shared_ptr<Runtime>& runtime,
                                                             const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<setup::OnboardingHost>();
  host->data_dir = runtime->store().data_dir();
  host->models_dir = runtime->models_dir();
  // The address of the Runtime's own command lock, so setup steps and other holders of that lock
  // exclude each other. It stays valid through the closures below.
  host->settings_change_lock = &runtime->command_lock;
  host->snapshot_settings = settings_of(runtime);
  host->store_settings = [runtime](const store::Settings& settings) { return runtime->write_settings(settings); };
  // Changes just the live record; writing the settings is the separate call above. The main lock
  // ends with the closure, so a following publish does not run under it.
  host->replace_settings = [runtime](const store::Settings& settings) -> Result<> {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    main->settings = settings;
    return {};
  };
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->publish_error = [runtime, events](std::string error) { publish_error(*runtime, *events, std::move(error)); };
  // Builds a new download host at each call, so nothing from an earlier run is carried over.
  host->start_queued_downloads = [runtime, events] { start_queued_setup_downloads(runtime, events); };
  return host;
}

std::shared_ptr<const setup::MicrophoneCheckHost> microphone_check_host(const std::shared_ptr<Runtime>& runtime) {
  auto host = std::make_shared<setup::MicrophoneCheckHost>();
  // Both sections live as long as the Runtime its snapshot function holds.
  host->operation = &runtime->dictation_control;
  host->slot = &runtime->onboarding_microphone;
  // Settings, recording flag and state all come from one snapshot, so they belong to the same
  // moment. The state is copied out as text, so the facts do not depend on the snapshot after it
  // is gone.
  host->snapshot = [runtime]() -> Result<setup::MicrophoneCheckFacts> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return setup::MicrophoneCheckFacts{std::move(snapshot.settings), snapshot.meetingRecording,
                                       std::string(to_text(snapshot.state))};
  };
  // The check is tracked as dictation activity, and the returned operation is the caller's to keep
  // for as long as the check runs.
  host->begin_operation = [runtime] {
    return runtime->dictation_engine().resources.begin_tracked_operation(models::ActivityKind::Dictation);
  };
  return host;
}

std::shared_ptr<const setup::QueuedDownloadHost> queued_download_host(const std::shared_ptr<Runtime>& runtime,
                                                                      const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<setup::QueuedDownloadHost>();
  host->data_dir = runtime->store().data_dir();
  host->snapshot_settings = settings_of(runtime);
  // Holds a copy of the folder path, and so does not itself keep the Runtime alive.
  host->build_library = [models_dir = runtime->models_dir()](const store::Settings& settings) {
    return models::build_model_library(models_dir, settings, commands::model_library_sources());
  };
  host->install_active = [] { return models::model_install_active(); };
  // The consent context carries a function for the settings, not a copy, so terms accepted after
  // this host was built can count at the next check. The single id is wrapped in a list because
  // the check takes several.
  host->license_gate = [consent = setup::ConsentContext{runtime->models_dir(), settings_of(runtime)}](
                           std::string_view id) -> Result<> {
    const std::vector<std::string> ids = {std::string(id)};
    return setup::ensure_download_licenses_acknowledged(consent, ids);
  };
  host->begin_install = [runtime, events](std::string_view id) {
    models::InstallSources sources = commands::model_install_sources();
    // Attached before the install begins, so even a very quick one finds its callback. The closure
    // holds the Runtime and the event bus, which therefore outlive the install that calls it.
    sources.finished = [runtime, events] { refresh_and_publish_models(*runtime, *events); };
    return models::begin_model_install(runtime->models_dir(), id, sources);
  };
  host->publish_error = [runtime, events](std::string error) { publish_error(*runtime, *events, std::move(error)); };
  return host;
}

// Applying a profile touches settings, the model list, the resource manager and the setup
// progress, so this host offers each as a separate call and leaves their order to the profile
// code.
std::shared_ptr<const setup::ProfileApplyHost> profile_apply_host(const std::shared_ptr<Runtime>& runtime,
                                                                  const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<setup::ProfileApplyHost>();
  const std::filesystem::path models_dir = runtime->models_dir();
  host->models_dir = models_dir;
  host->settings_change_lock = &runtime->command_lock;
  host->operation = &runtime->dictation_control;
  host->snapshot = [runtime]() -> Result<setup::ProfileFacts> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return setup::ProfileFacts{std::move(snapshot.settings), snapshot.meetingRecording,
                               std::string(to_text(snapshot.state))};
  };
  host->hardware = [models_dir] { return setup::build_hardware_profile(models_dir); };
  host->install_active = [] { return models::model_install_active(); };
  // Runs `work` just when neither a speech job nor a text job is present, and otherwise returns
  // the busy text without calling it. `state` stays in scope until `work` returns, so whatever it
  // holds is not given up halfway.
  host->with_idle_inference = [](const std::function<Result<>()>& work) -> Result<> {
    VX_ASSIGN_OR_RETURN(auto state, models::resource_manager().resource_state());
    if (state->speech_job || state->text_job) return fail(std::string(setup::kInferenceBusy));
    return work();
  };
  host->speech_model_state = [models_dir](std::string_view id) {
    return models::model_files_state(models_dir, id, true);
  };
  host->model_choices = [models_dir] { return setup::setup_speech_model_choices(models_dir); };
  host->store_settings = [runtime](const store::Settings& settings) { return runtime->write_settings(settings); };
  host->replace_settings = [runtime, models_dir](const store::Settings& settings,
                                                 std::vector<setup::ModelChoice> choices) -> Result<> {
    // Built before the main lock is taken, so the lock covers no more than the assignments below.
    std::vector<Model> list = snapshot_models(models_dir, choices);
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    // Settings, models and the cleared error change under one lock, so no other holder sees the
    // new settings beside the old list.
    main->settings = settings;
    main->models = std::move(list);
    main->error.reset();
    return {};
  };
  host->apply_resource_settings = [](const store::Settings& settings) {
    models::resource_manager().apply_resource_settings(settings);
  };
  // The onboarding host is built once, here, and reused by each call of this closure.
  host->complete_setup = [onboarding = onboarding_host(runtime, events)] { return setup::complete_setup(*onboarding); };
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->publish_error = [runtime, events](std::string error) { publish_error(*runtime, *events, std::move(error)); };
  return host;
}

std::shared_ptr<const setup::ProfileConfirmHost> profile_confirm_host(const std::shared_ptr<Runtime>& runtime,
                                                                      const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<setup::ProfileConfirmHost>();
  // Copies the structure out of a temporary. Its closures are copied with their shares of the
  // Runtime, so the lock pointers in the copy stay valid as well.
  host->apply = *profile_apply_host(runtime, events);
  host->data_dir = runtime->store().data_dir();
  host->microphone = &runtime->onboarding_microphone;
  // Checks the whole list of ids in one call, where the queued downloads ask for one id at a time.
  host->license_gate = [consent = setup::ConsentContext{runtime->models_dir(), settings_of(runtime)}](
                           const std::vector<std::string>& ids) {
    return setup::ensure_download_licenses_acknowledged(consent, ids);
  };
  // Switches to the local backend just when openrouter is stored; with any other backend it
  // succeeds without writing. A failed load or store is returned, so the caller does not go on as
  // if the switch had been made.
  host->use_local_ai = [runtime]() -> Result<> {
    VX_ASSIGN_OR_RETURN(ai::AiSettings settings, ai::load_ai_settings(runtime->store()));
    if (settings.backend != ai::AiBackend::openrouter) return {};
    settings.backend = ai::AiBackend::local;
    VX_RETURN_IF_ERROR(ai::store_ai_settings(runtime->store(), settings));
    return {};
  };
  return host;
}

void start_queued_setup_downloads(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events) {
  setup::start_queued_setup_downloads(queued_download_host(runtime, events));
}

}  // namespace vx::app
