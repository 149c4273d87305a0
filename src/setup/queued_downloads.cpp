/*
 * Works through the setup download queue as one background job. The starter claims a running flag
 * and submits the loop to a task pool; each pass then takes fresh settings, reads the first queued
 * id, looks it up in the model library and decides whether to drop it, wait or start its install.
 * An id stays queued while its install runs and leaves on a later pass, once the model is present
 * or the attempt has ended without it. The set of tried ids lives as long as one run, so a new run
 * may try an id again.
 */
#include "setup/queued_downloads.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "common/task_pool.hpp"
#include "setup/progress.hpp"

namespace vx::setup {

namespace {

std::atomic<bool>& process_flag() {
  static std::atomic<bool> running = false;
  return running;
}

// A host can bring its own flag, which keeps its runs apart from those using the process's flag.
std::atomic<bool>& flag_of(const QueuedDownloadHost& host) {
  return host.running != nullptr ? *host.running : process_flag();
}

// Models present on disk leave the queue without a download.
bool present(std::string_view state) {
  return state == "busy" || state == "ready" || state == "loading" || state == "unloaded" || state == "installed";
}

// The first queued id, or none when there is nothing to do; an error is the job's end.
Result<std::optional<std::string>> first_queued(const QueuedDownloadHost& host) {
  VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> progress, load_setup_progress(host.data_dir));
  if (!progress || progress->downloads.empty()) return std::optional<std::string>();
  return std::optional<std::string>(progress->downloads.front());
}

// What the loop does after a pass: go on at once, go on after the poll interval, or finish.
enum class Step { next, wait, end };

// One pass of the loop; `started` holds the ids this run has tried.
Step one_pass(const QueuedDownloadHost& host, std::set<std::string>& started) {
  // Publishes the text and ends the job, so a failing step can report and return in one statement.
  const auto published = [&host](std::string text) {
    host.publish_error(std::move(text));
    return Step::end;
  };
  auto settings = host.snapshot_settings();
  if (!settings) return published(settings.error());
  if (!store::terms_accepted(*settings)) return Step::end;

  auto queued = first_queued(host);
  if (!queued) return published(queued.error());
  if (!*queued) return Step::end;
  const std::string id = std::move(**queued);

  // A second snapshot, so the library is built from settings taken after the queue was read.
  auto fresh = host.snapshot_settings();
  if (!fresh) return published(fresh.error());
  const models::ModelLibrary library = host.build_library(*fresh);
  const auto entry = std::find_if(library.models.begin(), library.models.end(),
                                  [&id](const models::LibraryEntry& e) { return e.id == id; });
  // It stays queued, so that the next start meets it again.
  if (entry == library.models.end()) return published(std::string(kQueuedModelUnavailable));

  // Returns next rather than wait, so the following id is taken up without a poll delay.
  const auto dequeue = [&]() {
    auto removed = dequeue_setup_download(host.data_dir, id);
    if (!removed) return published(removed.error());
    return Step::next;
  };
  if (present(entry->state)) return dequeue();
  if (entry->state == "checking") return Step::wait;
  if (host.install_active()) return Step::wait;
  // Reached when the model is not present and no install is active. If this run already tried the
  // id, that attempt ended without the model, so it is dropped instead of retried in a loop.
  if (started.contains(id) || !entry->installable) return dequeue();

  Result<> begun = {};
  {
    // The queue is read again under the lock, which stays held until the install has begun. A
    // dequeue by another thread thus lands either before the check, and nothing starts, or after
    // the start.
    auto held = lock_setup_progress();
    if (!held) return published(held.error());
    auto progress = load_setup_progress(host.data_dir);
    if (!progress) return published(progress.error());
    // The next pass ends the job, or takes the queue as it now stands.
    if (!*progress) return Step::next;
    const std::vector<std::string>& downloads = (*progress)->downloads;
    if (std::find(downloads.begin(), downloads.end(), id) == downloads.end()) return Step::next;
    // Recorded before the gate and the start, so a refusal counts as a try as well.
    started.insert(id);
    begun = host.license_gate(id);
    // The install begins only when the gate has passed; otherwise `begun` keeps the gate's error
    // for publishing below.
    if (begun) begun = host.begin_install(id);
  }
  if (begun) return Step::wait;
  host.publish_error(begun.error());
  // The dequeue takes the lock itself, so it comes after the block above has released its guard. A
  // refused id does not end the job; the rest of the queue follows after a wait.
  auto removed = dequeue_setup_download(host.data_dir, id);
  if (!removed) return published(removed.error());
  return Step::wait;
}

}  // namespace

void run_queued_setup_downloads(const QueuedDownloadHost& host, std::stop_token stop) {
  std::set<std::string> started;
  try {
    for (;;) {
      const Step step = one_pass(host, started);
      if (step == Step::end) break;
      if (step == Step::wait && !pause(stop, host.poll)) break;
      // Step::next skips the pause, so the stop request is looked at here too.
      if (stop.stop_requested()) break;
    }
  } catch (const std::exception& error) {
    host.publish_error(error.what());
  }
  // Placed after the catch, so a run ended by a caught exception also lets a later start through.
  flag_of(host).store(false);
}

void start_queued_setup_downloads(std::shared_ptr<const QueuedDownloadHost> host) {
  auto settings = host->snapshot_settings();
  if (!settings || !store::terms_accepted(*settings)) return;
  std::atomic<bool>& running = flag_of(*host);
  // Sets the flag and reads its old value in one atomic step. Of two racing callers, one sees
  // false and submits the job; the other sees true and returns.
  if (running.exchange(true)) return;
  TaskPool& pool = host->pool != nullptr ? *host->pool : task_pool();
  auto submitted = pool.submit("queued setup downloads",
                               [host](std::stop_token stop) { run_queued_setup_downloads(*host, stop); });
  // A refused job never reaches its own clearing of the flag. Left set, it would turn away later
  // starts.
  if (!submitted) running.store(false);
}

}  // namespace vx::setup
