/*
 * Turns a model install into command rows: the download consent is checked, the install runs as
 * one task on the pool, and the answer is the setup status read after it. direct_install_rows
 * moves the given hooks into one shared, constant object and pairs each command name with a text
 * or speech installer; direct_install_body makes the row's body from such a pair. The body blocks
 * its caller until the task has ended, and the task hands its result back through a local of the
 * body.
 */
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "engines/speech_model_install.hpp"
#include "models/text_model_install.hpp"
#include "setup/download_consent.hpp"
#include "setup/setup_status.hpp"

namespace vx::commands {

namespace fs = std::filesystem;

namespace {

using Installer = std::function<Result<>(const fs::path& models_dir, std::string_view id,
                                         const models::ResolvedInstallSources& sources, std::stop_token stop)>;

// The install, then the refreshed model list published, then the setup status.
Result<setup::SetupStatus> install_then_refresh(const DirectInstallBodies& bodies, const Installer& install,
                                                std::string_view id, std::stop_token stop) {
  // Sources set in `bodies` win over the built-in ones; they are resolved anew for each install.
  const models::ResolvedInstallSources sources =
      models::resolve_install_sources(bodies.sources ? *bodies.sources : model_install_sources());
  // A failed install returns here, so neither the published model list nor the setup status is
  // touched.
  VX_RETURN_IF_ERROR(install(bodies.models_dir, id, sources, std::move(stop)));
  // Read after the install, since the list is built from the models directory the install has just
  // changed.
  const std::vector<setup::ModelChoice> choices = setup::setup_speech_model_choices(bodies.models_dir);
  if (bodies.refresh_models) VX_RETURN_IF_ERROR(bodies.refresh_models(choices));
  if (!bodies.setup_status) return fail("The setup status is not available.");
  return bodies.setup_status();
}

// Gate first; then the install as one task on the pool, waited for.
Body direct_install_body(std::shared_ptr<const DirectInstallBodies> bodies, std::string task_name, Installer install) {
  // The body shares ownership of `bodies`, which therefore lives as long as any row made from it.
  return [bodies = std::move(bodies), task_name = std::move(task_name), install = std::move(install)](
             const Arguments& args, const Caller&) -> Result<Answer> {
    const std::string id = args.get<std::string>("id");
    const setup::ConsentContext consent{bodies->models_dir, bodies->settings};
    const std::vector<std::string> ids = {id};
    // Checked on the calling thread before anything is queued: a refusal starts no task and no
    // download.
    VX_RETURN_IF_ERROR(setup::ensure_download_licenses_acknowledged(consent, ids));
    // Stands until the task overwrites it, so a task that never ran cannot read as a success.
    Result<setup::SetupStatus> outcome = fail("The install did not run.");
    TaskPool& pool = bodies->pool != nullptr ? *bodies->pool : task_pool();
    // The pool's stop at quit ends a download that is still running.
    VX_RETURN_IF_ERROR(pool.run_and_wait(task_name, [&](std::stop_token stop) {
      // The locals are captured by reference, which relies on run_and_wait not returning before
      // the task has ended.
      outcome = install_then_refresh(*bodies, install, id, std::move(stop));
    }));
    // The install's own failure arrives here; the pool's errors have already returned above.
    VX_ASSIGN_OR_RETURN(const setup::SetupStatus status, std::move(outcome));
    return Answer(setup::setup_status_value(status), setup::serialize_setup_status(status));
  };
}

}  // namespace

std::vector<Row> direct_install_rows(DirectInstallBodies given) {
  std::vector<Row> rows;
  // The consent check needs the settings, so without them no install command is offered. This must
  // come before `given` is moved from.
  if (!given.settings) return rows;
  const auto bodies = std::make_shared<const DirectInstallBodies>(std::move(given));
  const Installer text = [](const fs::path& models_dir, std::string_view id,
                            const models::ResolvedInstallSources& sources, std::stop_token stop) {
    return models::install_text_model_directly(models_dir, id, sources, std::move(stop));
  };
  const Installer speech = [](const fs::path& models_dir, std::string_view id,
                              const models::ResolvedInstallSources& sources, std::stop_token) {
    // Nobody watches a direct install's progress.
    return engines::install_speech_model(models_dir, id, {}, sources);
  };
  rows.push_back({"install_text_model", direct_install_body(bodies, "install_text_model", text)});
  // Both names of a pair run the same body under the same task name, so the plain name checks
  // consent too.
  rows.push_back({"consent_install_text_model", direct_install_body(bodies, "install_text_model", text)});
  rows.push_back({"install_asr_model", direct_install_body(bodies, "install_asr_model", speech)});
  rows.push_back({"consent_install_asr_model", direct_install_body(bodies, "install_asr_model", speech)});
  return rows;
}

}  // namespace vx::commands
