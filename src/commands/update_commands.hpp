#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "commands/rows.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "models/resource_manager.hpp"
#include "reports/update_view.hpp"

// The update commands the pages and the console share: checking for a newer release, downloading
// the update a check found, restarting into the downloaded one, and dismissing the notice. Each
// answers with the snapshot.
namespace vx::commands {

struct UpdateHost {
  Guarded<reports::UpdateStatus>* update = nullptr;
  models::ResourceManager* resources = nullptr;
  // A fresh snapshot as the commands answer it (never called holding the update lock).
  std::function<Result<Answer>()> snapshot;
  std::function<void()> publish;
  // Starts a check from idle or error; the update lock's sentence when it is poisoned.
  std::function<Result<>()> schedule_check;
  // Start the updater's download and install in the background; neither is waited for.
  std::function<void(reports::FoundUpdate update)> start_download;
  std::function<void(reports::DownloadedUpdate update)> start_install;
};

// A check when none runs and no update is on offer, then the fresh snapshot.
[[nodiscard]] Result<Answer> check_for_updates(UpdateHost& host);
// Nothing changes while an install runs or a download is running or done; from "available" the
// found update goes to the download, which starts at 0 percent.
[[nodiscard]] Result<Answer> download_update(UpdateHost& host);
// From "ready" with nothing busy: the resource state's update-restart flag, then the install.
// Every failure after the flag is raised lowers it again.
[[nodiscard]] Result<Answer> restart_to_update(UpdateHost& host);
// The version on offer (or none) becomes the dismissed one; the state is published.
[[nodiscard]] Result<Answer> dismiss_update_notice(UpdateHost& host);

// check_for_updates, download_update, restart_to_update and dismiss_update_notice.
std::vector<Row> update_rows(std::shared_ptr<UpdateHost> host);

}  // namespace vx::commands
