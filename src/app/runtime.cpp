#include "app/runtime.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/dictation_events.hpp"
#include "app/launch_at_login.hpp"
#include "common/unicode.hpp"
#include "dictation/history.hpp"
#include "models/install_worker.hpp"
#include "models/media_support.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/data_dir.hpp"
#include "store/legacy_import.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"

namespace vx::app {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kDataSubfolders = {"meetings", "dictations", "models", "logs",
                                                             "migrations"};

bool names_legacy_data_folder(const fs::path& data_dir) {
  fs::path last = data_dir.filename();
  if (last.empty()) last = data_dir.parent_path().filename();
  return text::equals_ascii_ci(last.string(), store::kLegacyDataFolder);
}

Result<store::StoreContext> prepare_data_directory(const fs::path& data_dir) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(fmt::format("Cannot create the app data directory: {}", error.message()));
  auto canonical = platform::canonical_path(data_dir);
  if (!canonical) return fail(fmt::format("Cannot open the app data directory: {}", canonical.error().text()));
  store::StoreContext store = store::StoreContext::create(*canonical);
  for (std::string_view name : kDataSubfolders) {
    fs::create_directories(*canonical / name, error);
    if (error) return fail(fmt::format("Cannot create {} directory: {}", name, error.message()));
  }
  // A sub-folder that is a link leading elsewhere stops the start-up here.
  for (std::string_view name : kDataSubfolders) VX_RETURN_IF_ERROR(store::resolve_data_path(*canonical, *canonical / name));
  return store;
}

}  // namespace

Runtime::Runtime(Passkey, store::StoreContext store, fs::path models_dir, dictation::DictationThreads threads,
                 AppSnapshot initial)
    : main(std::string(kOperationInterrupted), std::move(initial)),
      store_(store),
      meetings_(std::move(store)),
      models_dir_(std::move(models_dir)),
      threads_(std::move(threads)) {}

Runtime::~Runtime() {
  recording_installed->wake();
  threads_.stop();
}

Result<> take_dictation_slot(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto control, lock_runtime(runtime.dictation_control));
  *control = dictation::DictationControl{};
  return {};
}

Result<std::shared_ptr<Runtime>> create_runtime(RuntimeOptions options) {
  VX_ASSIGN_OR_RETURN(fs::path data_dir, store::resolve_data_dir());
  if (names_legacy_data_folder(data_dir)) {
    return fail("Voxtane must use a separate data directory from the legacy C# app.");
  }
  VX_ASSIGN_OR_RETURN(store::StoreContext store, prepare_data_directory(data_dir));
  const fs::path& canonical = store.data_dir();
  VX_RETURN_IF_ERROR(store::clear_session_dictation_files(canonical));
  VX_RETURN_IF_ERROR(store::remove_abandoned_writes(canonical));

  // The import never stops the start-up; its failure is the first thing the user sees.
  std::optional<std::string> start_error = store::import_former_product_data(store);

  VX_ASSIGN_OR_RETURN(store::Settings settings, store::load_settings_locked(canonical, store.data_store_lock()));
  store::cleanup_cpu_flag() = settings.textAcceleration == store::TextAcceleration::Cpu;
  store::do_not_save_dictations_flag() = settings.doNotSaveDictations;

  // The registration as it really is wins over the stored setting; failures keep the setting.
  if (auto running = platform::current_executable_path()) {
    if (auto registered = reconcile_launch_at_login(*running)) settings.launchAtLogin = *registered;
  }

  fs::path models_dir = models::resolve_models_dir(store.data_dir());
  // No install runs yet: a copy an interrupted activation set aside goes back, and whatever
  // earlier installs left behind goes.
  models::sweep_install_leftovers(models_dir);
  models::sweep_media_leftovers(canonical);

  if (auto history = dictation::list_dictation_history(store, dictation::kMaxHistoryListing); !start_error) {
    if (!history) {
      start_error = history.error();
    } else if (history->problem) {
      start_error = *history->problem;
    }
  }

  auto threads = options.dictation_threads
                     ? dictation::DictationThreads::start_recognition(models_dir, std::move(options.dictation))
                     : Result<dictation::DictationThreads>(
                           dictation::DictationThreads::without_threads(models_dir, std::move(options.dictation)));
  if (!threads) return fail("Cannot start dictation worker thread");

  AppSnapshot initial = initial_app_snapshot(std::move(settings), std::move(start_error), kAppVersion, kPlatformName);
  auto runtime = std::make_shared<Runtime>(Runtime::Passkey{}, std::move(store), std::move(models_dir),
                                           std::move(*threads), std::move(initial));
  auto apply = [weak = std::weak_ptr<Runtime>(runtime)](const dictation::EventServices& services,
                                                       const dictation::EngineEvent& event) {
    auto held = weak.lock();
    if (!held) return false;
    apply_dictation_event(*held, services, event);
    return true;
  };
  if (auto started = runtime->threads_.start_events(std::move(apply)); !started) {
    return fail(fmt::format("Cannot start the dictation event handler: {}", started.error()));
  }
  return runtime;
}

}  // namespace vx::app
