/*
 * Decides when to look for a newer release, runs the look-up on the task pool and writes its
 * outcome into the shared update section. The focus handler and the periodic loop both ask
 * update_check_due, which stamps the schedule, and then call schedule_update_check, which moves
 * the section to "checking". The pool task replaces that with idle, available or error and
 * publishes. The section's lock guards this state and is released before each publish.
 */
#include "reports/update_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/task_pool.hpp"
#include "common/unicode.hpp"
#include "models/busy_work.hpp"
#include "platform/names.hpp"
#include "platform/random.hpp"
#include "reports/update_state.hpp"
#include "store/diagnostics.hpp"

namespace vx::reports {

namespace {

using Duration = std::chrono::steady_clock::duration;

// The first `limit` characters of the text.
std::string first_characters(const std::string& text, std::size_t limit) {
  // The offset counts bytes while the loop counts characters, so the cut falls between characters.
  // With a limit of 2, "aéb" advances by 1 and then 2 bytes and keeps the 3 bytes of "aé".
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count) {
    offset += text::decode_at(text, offset).length;
  }
  return text.substr(0, offset);
}

// The manifest's "size" of this build's package when it is a non-negative integer.
std::optional<std::uint64_t> package_size(std::string_view manifest) {
  auto parsed = json::parse_strict(manifest);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto platforms = parsed->find("platforms");
  if (platforms == parsed->end() || !platforms->is_object()) return std::nullopt;
  const auto entry = platforms->find(std::string(platform::names::kUpdatePlatform));
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  const auto size = entry->find("size");
  // The parser marks a whole number without a sign as unsigned, so -5, 12.0 and "12" all give no
  // size. The download then falls back to its limit for packages without one.
  if (size == entry->end() || !size->is_number_unsigned()) return std::nullopt;
  return size->get<std::uint64_t>();
}

// Wall-clock time from `from` to `to`; zero when the clock now shows an earlier time.
Duration wall_elapsed(const platform::WallClockReading& from, const platform::WallClockReading& to) {
  const auto nanos = [](const platform::WallClockReading& r) {
    return std::chrono::seconds(r.seconds) + std::chrono::nanoseconds(r.nanoseconds);
  };
  if (to.seconds < from.seconds || (to.seconds == from.seconds && to.nanoseconds <= from.nanoseconds)) {
    return Duration::zero();
  }
  // A clock set centuries ahead would pass the range of the duration.
  constexpr std::int64_t kLimitSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (to.seconds - from.seconds > kLimitSeconds) return Duration::max();
  return std::chrono::duration_cast<Duration>(nanos(to) - nanos(from));
}

// The detailed reason goes to standard error alone; the section gets the general text. Nothing is
// published here, so each caller's path has to publish afterwards.
void fail_check(UpdateCheckHost& host, std::string_view reason) {
  std::fprintf(stderr, "Voxtane: the update check failed: %.*s\n", static_cast<int>(reason.size()), reason.data());
  set_update_state(*host.status, UpdateError{std::string(kUpdatesUnavailable)});
  store::record_recognition_event("update-check-failed", "", static_cast<std::uint32_t>(::getpid()));
}

void check_and_store(UpdateCheckHost& host) {
  if (!host.updater) {
    fail_check(host, "this build has no release feed");
    return;
  }
  auto outcome = check_with_updater(*host.updater);
  if (!outcome) {
    fail_check(host, outcome.error());
    return;
  }
  if (!*outcome) {
    set_update_state(*host.status, UpdateIdle{});
    return;
  }
  // Built before the lock is taken, so the manifest is not parsed while holding it, and before the
  // move below, which empties the found update this reads from.
  AvailableUpdate available = update_available_state(**outcome);
  auto update = host.status->lock();
  if (!update) {
    fail_check(host, "the update section was interrupted");
    return;
  }
  (*update)->found = std::move(**outcome);
  (*update)->offered_version = std::move(available.notice_version);
  (*update)->phase = std::move(available.state);
}

}  // namespace

UpdateClockReading read_update_clock() { return {platform::read_wall_clock(), std::chrono::steady_clock::now()}; }

std::uint64_t update_check_random() {
  std::array<std::byte, sizeof(std::uint64_t)> bytes{};
  platform::fill_random(bytes);
  std::uint64_t value = 0;
  for (std::byte b : bytes) value = (value << 8) | std::to_integer<std::uint64_t>(b);
  return value;
}

// The remainder is 0 to 1,800, taken before the cast so that it fits the signed type. For r =
// 5,000 it is 1,398, which gives 22,098 seconds.
std::chrono::seconds next_update_check_delay(std::uint64_t r) {
  return std::chrono::seconds(20'700 + static_cast<std::int64_t>(r % 1'801));
}

Result<> schedule_update_check(const std::shared_ptr<UpdateCheckHost>& host) {
  {
    // Test and change to "checking" happen under one lock, so of two callers at once the second
    // finds "checking" and leaves. The enclosing braces release the lock before the publish below.
    VX_ASSIGN_OR_RETURN(auto update, lock_update_state(*host->status));
    const bool may_check =
        std::holds_alternative<UpdateIdle>(update->phase) || std::holds_alternative<UpdateError>(update->phase);
    if (update->installing || !may_check) return {};
    update->found.reset();
    update->downloaded.reset();
    update->phase = UpdateChecking{};
    update->last_check = read_update_clock();
    update->next_check_delay = next_update_check_delay(update_check_random());
  }
  host->publish();
  // The task holds its own share of the host, which therefore outlives the caller's pointer until
  // the check has ended.
  auto started = task_pool().submit("update check", [host] { run_update_check(*host); });
  if (!started) {
    // Only while the application shuts down; the state must not stay "checking".
    fail_check(*host, started.error());
    host->publish();
  }
  return {};
}

// Exceptions become an ordinary failed check. If one escaped, the phase would stay at "checking",
// and schedule_update_check starts from idle or error alone, so no later check could begin.
void run_update_check(UpdateCheckHost& host) {
  try {
    check_and_store(host);
  } catch (const std::exception& e) {
    fail_check(host, e.what());
  } catch (...) {
    fail_check(host, "unknown exception");
  }
  host.publish();
}

AvailableUpdate update_available_state(const FoundUpdate& update) {
  AvailableUpdate out;
  out.state.version = update.version;
  if (update.notes) out.state.notes = first_characters(*update.notes, kNotesLimit);
  out.state.size = package_size(update.manifest);
  out.notice_version = update.version;
  return out;
}

bool update_check_due(Guarded<UpdateStatus>& section, bool from_focus, const UpdateClockReading& now,
                      std::uint64_t r) {
  auto update = section.lock();
  if (!update) return false;
  UpdateStatus& status = **update;
  bool due = false;
  if (!status.last_check) {
    due = !from_focus && now.monotonic - status.created >= kFirstCheckAfter;
  } else {
    const UpdateClockReading& last = *status.last_check;
    const Duration monotonic = now.monotonic > last.monotonic ? now.monotonic - last.monotonic : Duration::zero();
    // The monotonic clock may stand still while the machine sleeps, and the wall clock may be set
    // back; the larger value covers both. After a night with 10 monotonic minutes but 7 wall-clock
    // hours, 7 hours count and the check is due.
    const Duration elapsed = std::max(monotonic, wall_elapsed(last.wall, now.wall));
    due = from_focus ? elapsed >= kFocusCheckAfter : elapsed >= status.next_check_delay;
  }
  if (due) {
    // Stamped under the same lock as the test, so a second caller does not find the same check
    // due. The stamp stays even if schedule_update_check then declines to start.
    status.last_check = now;
    status.next_check_delay = next_update_check_delay(r);
  }
  return due;
}

void update_check_on_focus(const std::shared_ptr<UpdateCheckHost>& host) {
  if (!host->updater) return;
  if (update_check_due(*host->status, true, read_update_clock(), update_check_random())) {
    (void)schedule_update_check(host);
  }
}

void run_update_loop(std::stop_token stop, const std::function<std::shared_ptr<UpdateCheckHost>()>& application) {
  std::optional<std::string> blocker = models::restart_blocker();
  while (pause(stop, kUpdateLoopInterval)) {
    try {
      // Fetched anew in each round and dropped at its end, so the loop does not keep the host
      // alive during the pause.
      const std::shared_ptr<UpdateCheckHost> host = application();
      if (!host) return;
      if (auto now_blocking = models::restart_blocker(); now_blocking != blocker) {
        blocker = std::move(now_blocking);
        host->publish();
      }
      if (host->updater && update_check_due(*host->status, false, read_update_clock(), update_check_random())) {
        (void)schedule_update_check(host);
      }
    } catch (const std::exception& e) {
      // One failed round leaves the schedule to the next.
      std::fprintf(stderr, "Voxtane: the update loop's round failed: %s\n", e.what());
    }
  }
}

}  // namespace vx::reports
