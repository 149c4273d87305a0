/*
 * Answers the commands that show the model library and that install, cancel or remove a model. The
 * models code reaches the text and punctuation packages through sets of callbacks: the listing's
 * set passes false for the hash check, the install's set passes true. Starting an install and
 * removing a model are refused during a recording or inference, while cancelling is not. These
 * commands end by building the library again, so the reply already shows their effect. Punctuation
 * packages have an install routine of their own, which is handed over as one of the callbacks.
 */
#include <chrono>
#include <numeric>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/text_engine.hpp"
#include "commands/row_sets.hpp"
#include "models/acceleration.hpp"
#include "models/install_plan.hpp"
#include "models/install_removal.hpp"
#include "models/install_worker.hpp"
#include "models/library.hpp"
#include "models/readiness.hpp"
#include "models/staging.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/package_install.hpp"
#include "setup/download_consent.hpp"
#include "setup/progress.hpp"

namespace vx::commands {

namespace fs = std::filesystem;

// Keep this set apart from the one for installs below: the last argument of the checks is the
// difference, and passing true here would make each listing read whole model files.
models::LibrarySources model_library_sources() {
  models::LibrarySources sources;
  // The library never hashes: every check is asked in the background.
  sources.text_engine_files = [](const fs::path& root, std::string_view id) {
    return cleanup::local_text_engine_files(root, id, false);
  };
  sources.text_model_file = [](const fs::path& root, std::string_view id) {
    return cleanup::check_local_model_file(root, id, false);
  };
  sources.punctuation_state = [](const fs::path& root, std::string_view id) {
    const auto package = punctuation::parse_punctuation_model_id(id);
    // An id that does not parse as a punctuation model counts as missing and is not an error.
    return package ? punctuation::punctuation_model_state(*package, root, false) : models::VerifyOutcome::Missing;
  };
  // Empty for an unknown id or a manifest that cannot be read, so that an unknown size is not
  // mistaken for zero bytes.
  sources.punctuation_manifest_bytes = [](const fs::path& root, std::string_view id) -> std::optional<std::uint64_t> {
    const auto package = punctuation::parse_punctuation_model_id(id);
    if (!package) return std::nullopt;
    const auto manifest = punctuation::read_punctuation_manifest(root, *package);
    if (!manifest) return std::nullopt;
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int. Files of 100
    // and 250 bytes give 350.
    return std::accumulate(manifest->files.begin(), manifest->files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const punctuation::FileRecord& file) { return sum + file.bytes; });
  };
  return sources;
}

namespace {

// The package's download, manifest and activation in a staging folder of its own.
Result<> install_punctuation_package(const fs::path& root, std::string_view id, const models::CancelFlag& cancel,
                                     std::uint64_t base, std::uint64_t total) {
  const auto package_id = punctuation::parse_punctuation_model_id(id);
  if (!package_id) return fail(fmt::format("Unknown or not installable model: {}", id));
  // Asked before the disk is touched, so an install cancelled this early creates no folder.
  VX_RETURN_IF_ERROR(models::check_install_cancelled(*cancel));
  // The error-code overloads report a failed create as a value, which becomes this function's
  // error instead of an exception.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("Cannot open the models folder: {}", ec.message()));
  const fs::path package = punctuation::punctuation_model_dir(root, *package_id);
  const fs::path folder = package.parent_path();
  if (folder.empty()) return fail("The punctuation model path is invalid.");
  // Stands before the create, so a path that fails the check is never created.
  VX_RETURN_IF_ERROR(models::check_inside_models_folder(root, folder));
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Cannot create the punctuation folder: {}", ec.message()));
  // The same check one level down: the package's folder must lie inside the punctuation folder,
  // which exists by now.
  VX_RETURN_IF_ERROR(models::check_inside_models_folder(folder, package));
  const models::ModelReadiness& readiness = models::model_readiness();
  VX_ASSIGN_OR_RETURN(std::vector<punctuation::PackageFilePin> files,
                      punctuation::punctuation_install_files(readiness.pins(), *package_id));
  // The pins may be null, so the pointer is tested before the revision is read; the copy is what
  // the download callback uses later.
  const models::PunctuationPins* pins = punctuation::punctuation_package_pins(readiness.pins(), *package_id);
  const std::string revision = pins != nullptr ? pins->revision : std::string();
  // Comes after the checks and lookups that can fail, so their early returns leave no staging
  // folder behind. From here to the removal below this function must not return early.
  VX_ASSIGN_OR_RETURN(const fs::path staging, punctuation::stage_punctuation_package(root, *package_id));
  const models::DownloadEndpoints endpoints = models::production_download_endpoints();
  // An owned copy of the id, because the callbacks below refer to it as a string.
  const std::string install_id(id);
  punctuation::PunctuationPackageStep step;
  step.id = *package_id;
  step.files = std::move(files);
  step.cancel = cancel;
  // Captures locals by reference, so the step must not be kept beyond this call.
  step.download = [&](const punctuation::PackageFilePin& file, const fs::path& destination,
                      std::uint64_t done) -> Result<> {
    VX_ASSIGN_OR_RETURN(const std::string url, punctuation::punctuation_download_url(*package_id, revision, file.name));
    // Progress counts over the whole install: base is what came before this package, done what the
    // package's earlier files took. With base 1000, done 200 and total 1500, 300 received bytes
    // add up to 1500 but are shown as 1499. A total of 0 is handled apart because subtracting 1
    // from it would wrap round to a huge number.
    const std::uint64_t before = base + done;
    return models::download_optional_asr_file(
        endpoints, url, destination, file.bytes, file.sha256, false, "punctuation model", *cancel,
        [&](std::uint64_t received, std::uint64_t) {
          // Only the install's last step shows it complete.
          models::set_install_progress(install_id, std::min(before + received, total == 0 ? 0 : total - 1), total);
        });
  };
  step.downloads_finished = [&install_id] { punctuation::mark_punctuation_downloaded(install_id); };
  step.staging = staging;
  step.models_root = root;
  step.punctuation_folder = folder;
  step.package_folder = package;
  // Held in a variable and not returned at once, so that the staging folder is removed after a
  // failure as well as after a success.
  Result<> installed = punctuation::write_punctuation_manifest(step, readiness);
  std::error_code ignored;
  // A folder that cannot be removed does not change the outcome of the install.
  fs::remove_all(staging, ignored);
  return installed;
}

// Builds the library from the given settings and answers with both its value and its serialized
// text.
Result<Answer> library_answer(const ModelBodies& bodies, const store::Settings& settings) {
  models::ModelLibrary library = models::build_model_library(bodies.models_dir, settings, model_library_sources());
  // Without a data folder there is no queue to read, and no model is marked as queued.
  const std::vector<std::string> queued =
      bodies.data_dir.empty() ? std::vector<std::string>() : setup::queued_setup_downloads(bodies.data_dir);
  // Must come before the two conversions below, or neither would show the queued marks.
  models::mark_queued_models(library.models, queued);
  return Answer(models::model_library_value(library), models::serialize_model_library(library));
}

}  // namespace

models::InstallSources model_install_sources() {
  models::InstallSources sources;
  // A user-started install decides on hashed facts.
  sources.text_engine_files = [](const fs::path& root, std::string_view id) {
    return cleanup::local_text_engine_files(root, id, true);
  };
  sources.text_model_file = [](const fs::path& root, std::string_view id) {
    return cleanup::check_local_model_file(root, id, true);
  };
  sources.punctuation_state = [](const fs::path& root, std::string_view id) {
    const auto package = punctuation::parse_punctuation_model_id(id);
    return package ? punctuation::punctuation_model_state(*package, root, true) : models::VerifyOutcome::Missing;
  };
  // The caller supplies base and total, so the package's progress can be part of a larger install.
  sources.install_punctuation_package = install_punctuation_package;
  return sources;
}

namespace {

// Adds the models_changed callback to the plain install sources as their finished hook.
models::InstallSources install_sources_of(const ModelBodies& bodies) {
  models::InstallSources sources = model_install_sources();
  sources.finished = bodies.models_changed;
  return sources;
}

}  // namespace

Result<Answer> onboarding_model_install(const ModelBodies& bodies, std::string_view id, bool queued) {
  // Read even for a queued id, since the answer needs its settings; a failure here ends the
  // command before an install begins.
  VX_ASSIGN_OR_RETURN(ModelChangeState state, bodies.change_state());
  // A queued id is installed later by the setup queue's own task.
  if (!queued) {
    // The recording check belongs to the immediate install alone; a queued id skips it here.
    VX_RETURN_IF_ERROR(models::ensure_no_recording_or_inference(state.meeting_recording, state.dictation_state));
    VX_RETURN_IF_ERROR(models::begin_model_install(bodies.models_dir, id, install_sources_of(bodies)));
  }
  return library_answer(bodies, state.settings);
}

std::vector<Row> model_rows(ModelBodies bodies) {
  std::vector<Row> rows;
  // Without a settings reader there are no rows at all, not even the acceleration one, which reads
  // only the models folder.
  if (!bodies.settings) return rows;
  rows.push_back({"get_model_library", [bodies](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(store::Settings settings, bodies.settings());
                    return library_answer(bodies, settings);
                  }});
  rows.push_back({"get_model_acceleration", [models_dir = bodies.models_dir](const Arguments&,
                                                                             const Caller&) -> Result<Answer> {
                    return Answer(models::model_acceleration_value(models::build_model_acceleration(models_dir)));
                  }});
  // The rows that change models exist only when the recording and dictation state can be asked.
  if (bodies.change_state) {
    rows.push_back({"start_model_install", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      VX_ASSIGN_OR_RETURN(ModelChangeState state, bodies.change_state());
                      // Both refusals, the busy check and the licence check, come before the
                      // install begins, so a refused command starts nothing.
                      VX_RETURN_IF_ERROR(
                          models::ensure_no_recording_or_inference(state.meeting_recording, state.dictation_state));
                      // Receives the settings function itself and not a snapshot, so the consent
                      // check can read for itself.
                      const setup::ConsentContext consent{bodies.models_dir, bodies.settings};
                      const std::vector<std::string> ids = {id};
                      VX_RETURN_IF_ERROR(setup::ensure_download_licenses_acknowledged(consent, ids));
                      VX_RETURN_IF_ERROR(models::begin_model_install(bodies.models_dir, id, install_sources_of(bodies)));
                      return library_answer(bodies, state.settings);
                    }});
    rows.push_back({"cancel_model_install", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      // Covers an id that is still waiting in the setup queue. If taking it out
                      // fails, the command ends before a running install is flagged.
                      if (bodies.dequeue_setup_download) VX_RETURN_IF_ERROR(bodies.dequeue_setup_download(id));
                      // The lock lives only as long as this block, so it is released before the
                      // sleep and installs can go on to see the flag. When the lock is not
                      // obtained or the id has no entry, nothing is flagged and the command still
                      // answers with the library.
                      if (auto state = models::lock_install_state()) {
                        if (const auto it = (*state)->find(id); it != (*state)->end()) it->second.cancel->store(true);
                      }
                      // An install that checks its flag often can end before the library is read.
                      std::this_thread::sleep_for(std::chrono::milliseconds(30));
                      // Read after the wait, so the answer rests on settings as they are then.
                      VX_ASSIGN_OR_RETURN(store::Settings settings, bodies.settings());
                      return library_answer(bodies, settings);
                    }});
    rows.push_back({"remove_model", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      const std::string& id = args.get<std::string>("id");
                      VX_ASSIGN_OR_RETURN(ModelChangeState state, bodies.change_state());
                      VX_RETURN_IF_ERROR(
                          models::ensure_no_recording_or_inference(state.meeting_recording, state.dictation_state));
                      // Prefers the stored settings and falls back to the ordinary reader. The
                      // function is passed on, not its result.
                      const auto stored = bodies.stored_settings ? bodies.stored_settings : bodies.settings;
                      // The confirmation is handed on unjudged. A failure returns before the
                      // change is announced below.
                      VX_RETURN_IF_ERROR(
                          models::remove_model_files(bodies.models_dir, id, args.get<bool>("confirmed"), stored));
                      if (bodies.models_changed) bodies.models_changed();
                      // Read again, because the settings in the state above date from before the
                      // removal.
                      VX_ASSIGN_OR_RETURN(store::Settings settings, bodies.settings());
                      return library_answer(bodies, settings);
                    }});
  }
  return rows;
}

}  // namespace vx::commands
