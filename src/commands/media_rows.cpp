/*
 * Offers one command row that installs media support on the task pool and answers with the setup
 * status afterwards. The row's handler waits for a pool task; the task builds a host from the
 * caller's bodies, runs the installer with it and reads the status only after a successful
 * install. The handler shares ownership of the bodies, so they outlive the call that made the row.
 * Without settings no row is offered.
 */
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "models/media_support.hpp"
#include "setup/converter.hpp"
#include "setup/download_consent.hpp"
#include "setup/setup_status.hpp"

namespace vx::commands {

namespace {

models::MediaSupportHost media_support_host(const MediaSupportBodies& bodies) {
  models::MediaSupportHost host;
  host.install.data_dir = bodies.data_dir;
  host.install.endpoints = bodies.endpoints ? *bodies.endpoints : models::production_download_endpoints();
  host.install.pins = bodies.pins;
  if (bodies.probe_deadline) host.install.probe_deadline = *bodies.probe_deadline;
  host.install.with_command_lock = bodies.with_command_lock;
  // The activity is asked for when the installer calls this, not when the host is built, so a
  // recording begun in between is seen.
  host.install.ensure_locate_allowed = [activity = bodies.activity]() -> Result<> {
    if (!activity) return fail("The application state is not available.");
    VX_ASSIGN_OR_RETURN(const RecordingActivity now, activity());
    return setup::ensure_locate_allowed(now.meeting_recording, now.dictation_state);
  };
  host.download_gate = [models_dir = bodies.models_dir, settings = bodies.settings]() -> Result<> {
    const std::vector<std::string> ids = {std::string(models::kMediaLicenceId)};
    return setup::ensure_download_licenses_acknowledged(setup::ConsentContext{models_dir, settings}, ids);
  };
  host.resources = bodies.resources;
  return host;
}

}  // namespace

Result<setup::SetupStatus> install_media_support_task(const MediaSupportBodies& bodies) {
  // The lock and the tracked operation are released before the status is built.
  VX_RETURN_IF_ERROR(models::install_media_support_task(media_support_host(bodies)));
  if (!bodies.setup_status) return fail("The setup status is not available.");
  return bodies.setup_status();
}

std::vector<Row> media_support_rows(MediaSupportBodies given) {
  std::vector<Row> rows;
  if (!given.settings) return rows;
  const auto bodies = std::make_shared<const MediaSupportBodies>(std::move(given));
  rows.push_back({"install_media_support", [bodies](const Arguments&, const Caller&) -> Result<Answer> {
                    // Starts as a failure, so a task that never assigns it cannot pass for an
                    // install.
                    Result<setup::SetupStatus> outcome = fail("The install did not run.");
                    TaskPool& pool = bodies->pool != nullptr ? *bodies->pool : task_pool();
                    // The task writes to a local by reference, which relies on the wait lasting
                    // until the task has ended.
                    VX_RETURN_IF_ERROR(pool.run_and_wait("install_media_support", [&](std::stop_token) {
                      outcome = install_media_support_task(*bodies);
                    }));
                    VX_ASSIGN_OR_RETURN(const setup::SetupStatus status, std::move(outcome));
                    return Answer(setup::setup_status_value(status), setup::serialize_setup_status(status));
                  }});
  return rows;
}

}  // namespace vx::commands
