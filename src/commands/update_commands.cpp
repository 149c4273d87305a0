/*
 * Takes an update from check to download to install through one shared status. Commands change
 * that status under the update lock and release it before publishing, taking a snapshot or
 * starting background work. The found or downloaded update is moved out of the status under the
 * lock, so two callers cannot start the same one. restart_to_update also takes the resource lock,
 * inside the update lock.
 */
#include "commands/update_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "reports/update_state.hpp"

namespace vx::commands {

namespace {

template <typename Phase>
bool in(const reports::UpdateStatus& status) {
  return std::holds_alternative<Phase>(status.phase);
}

}  // namespace

Result<Answer> check_for_updates(UpdateHost& host) {
  VX_RETURN_IF_ERROR(host.schedule_check());
  return host.snapshot();
}

Result<Answer> download_update(UpdateHost& host) {
  std::optional<reports::FoundUpdate> taken;
  {
    VX_ASSIGN_OR_RETURN(auto update, reports::lock_update_state(*host.update));
    // A running install or download, or one already done, is left as it is.
    const bool settled =
        update->installing || in<reports::UpdateDownloading>(*update) || in<reports::UpdateReady>(*update);
    if (!settled) {
      if (!in<reports::UpdateAvailable>(*update)) return fail(std::string(reports::kCheckBeforeDownloading));
      if (!update->found) return fail(std::string(reports::kNoUpdateAvailable));
      // The exchange leaves the member empty; a plain move would leave an optional that still
      // reports a value.
      taken = std::exchange(update->found, std::nullopt);
      update->phase = reports::UpdateDownloading{0};
    }
  }
  // Empty when a download or install was already under way or done; the call then only answers
  // with the snapshot.
  if (taken) {
    host.publish();
    host.start_download(std::move(*taken));
  }
  return host.snapshot();
}

Result<Answer> restart_to_update(UpdateHost& host) {
  std::optional<reports::DownloadedUpdate> taken;
  {
    VX_ASSIGN_OR_RETURN(auto update, reports::lock_update_state(*host.update));
    if (update->installing || !in<reports::UpdateReady>(*update)) return fail(std::string(reports::kNoUpdateReady));
    {
      VX_ASSIGN_OR_RETURN(auto resources, host.resources->resource_state());
      // Checking for work and raising the flag share one guard, so no job can start between the
      // two.
      if (auto busy = models::describe_busy_work(*resources)) return fail(std::move(*busy));
      // From here on new work is refused until the install ends or fails.
      resources->update_restart = true;
    }
    // The resource guard has ended by here, so the flag can be lowered through the manager.
    if (!update->downloaded) {
      host.resources->clear_update_restart();
      return fail(std::string(reports::kNoUpdateReady));
    }
    taken = std::exchange(update->downloaded, std::nullopt);
    update->installing = true;
  }
  // Taken before the install starts, so a failure can still mark the install failed, lower the
  // flag and stop here.
  Result<Answer> snapshot = host.snapshot();
  if (!snapshot) {
    reports::set_update_install_failed(*host.update);
    host.resources->clear_update_restart();
    return snapshot;
  }
  host.publish();
  host.start_install(std::move(*taken));
  return snapshot;
}

Result<Answer> dismiss_update_notice(UpdateHost& host) {
  {
    VX_ASSIGN_OR_RETURN(auto update, reports::lock_update_state(*host.update));
    update->dismissed_version = update->offered_version;
  }
  host.publish();
  return host.snapshot();
}

std::vector<Row> update_rows(std::shared_ptr<UpdateHost> host) {
  std::vector<Row> rows;
  // Without a host there are no update commands; otherwise each row shares ownership of it.
  if (!host) return rows;
  rows.push_back({"check_for_updates", [host](const Arguments&, const Caller&) { return check_for_updates(*host); }});
  rows.push_back({"download_update", [host](const Arguments&, const Caller&) { return download_update(*host); }});
  rows.push_back({"restart_to_update", [host](const Arguments&, const Caller&) { return restart_to_update(*host); }});
  rows.push_back(
      {"dismiss_update_notice", [host](const Arguments&, const Caller&) { return dismiss_update_notice(*host); }});
  return rows;
}

}  // namespace vx::commands
