/*
 * Tests when an update check is due, which delay follows it, and how a requested check takes the
 * shared update status from idle or error through checking to an outcome. The schedule tests hand
 * update_check_due made-up clock readings, so they need neither waiting nor a network. The
 * UpdateCheckRun tests call schedule_update_check, which stamps the status at once and leaves the
 * request to a pool task, then wait in settled() before reading the phase and the publication
 * count. Both kinds work on a Guarded section, and a poisoned one has to be answered with a
 * refusal.
 */
#include "reports/update_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "reports/update_state.hpp"
#include "support/https_site.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::reports {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Marks the section poisoned the way a failing holder does.
void poison(Guarded<UpdateStatus>& section) {
  // The throw has to come while the guard is alive: unwinding then destroys it with an exception
  // in flight, and later lock() calls come back empty.
  try {
    auto guard = section.lock();
    throw 1;
  } catch (int) {
  }
}

// The delay is 20,700 s plus the random value modulo 1,801, so both ends can occur: 1,800 gives
// 22,500 s and 1,801 wraps round to 20,700 s. With the largest 64-bit value the remainder must be
// taken before the addition, which would overflow otherwise.
TEST(UpdateCheckDelay, LiesBetweenFiveAndThreeQuarterAndSixAndAQuarterHours) {
  EXPECT_EQ(next_update_check_delay(0), 20'700s);
  EXPECT_EQ(next_update_check_delay(1'800), 22'500s);
  EXPECT_EQ(next_update_check_delay(1'801), 20'700s);
  EXPECT_EQ(next_update_check_delay(std::numeric_limits<std::uint64_t>::max()),
            std::chrono::seconds(20'700 + std::numeric_limits<std::uint64_t>::max() % 1'801));
  for (int i = 0; i < 100; ++i) {
    const auto delay = next_update_check_delay(update_check_random());
    EXPECT_GE(delay, 20'700s);
    EXPECT_LE(delay, 22'500s);
  }
}

// The schedule on clocks of the test's own: a section created at T0, and, where a case has one, a
// last check at T0 with the wall clock at W0 and a next-check delay of 21,000 s.
TEST(UpdateCheckDue, FollowsTheScheduleOnBothClocks) {
  const Steady::time_point t0 = Steady::now();
  const platform::WallClockReading w0{1'800'000'000, 500};
  // Shifts W0 by whole seconds and keeps its nanoseconds, so a row such as 21,000 lands exactly on
  // the limit.
  const auto wall = [&](std::int64_t seconds) { return platform::WallClockReading{w0.seconds + seconds, w0.nanoseconds}; };
  // After a first check, either clock reaching the limit is enough: a wall clock set back a day is
  // outvoted by 21,000 s of monotonic time, and a monotonic clock behind its stamp by 21,000 s of
  // wall time. The limit is the stored delay, or one hour when the window gets focus. Before the
  // first check, 30 s since creation count, and focus alone starts nothing.
  struct Case {
    const char* name;
    bool checked_before;
    bool from_focus;
    Steady::duration monotonic;  // since T0
    std::int64_t wall_seconds;   // since W0
    bool due;
  } cases[] = {
      {"first check not before 30 s", false, false, 29'999ms, 0, false},
      {"first check at 30 s", false, false, 30s, 0, true},
      {"first check later still", false, false, 3h, 0, true},
      {"focus before the first check", false, true, 3h, 0, false},
      {"focus at 10 minutes", true, true, 10min, 600, false},
      {"focus just before an hour", true, true, 3'599s, 3'599, false},
      {"focus at 61 minutes", true, true, 61min, 3'660, true},
      {"automatic before the delay", true, false, 20'999s, 20'999, false},
      {"automatic at the delay", true, false, 21'000s, 21'000, true},
      {"wall clock set back a day", true, false, 21'000s, 21'000 - 86'400, true},
      {"wall clock set back, delay not reached", true, false, 20'999s, -86'400, false},
      {"wall clock set forward", true, false, 5s, 21'000, true},
      {"focus with the wall clock set forward", true, true, 5s, 3'600, true},
      {"monotonic clock behind the stamp", true, false, -1h, 21'000, true},
      {"both clocks behind the stamp", true, true, -1h, -7'200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own section, because a due answer writes a new stamp and delay into it.
    Guarded<UpdateStatus> section{"poisoned"};
    {
      // The guard must be gone before update_check_due runs on the same section, hence the inner
      // scope.
      auto status = section.lock();
      ASSERT_TRUE(status);
      (*status)->created = t0;
      if (c.checked_before) {
        (*status)->last_check = UpdateClockReading{w0, t0};
        (*status)->next_check_delay = 21'000s;
      }
    }
    const UpdateClockReading now{wall(c.wall_seconds), t0 + c.monotonic};
    // The random value 1,800 makes the new delay 20,700 + 1,800 = 22,500 s, which cannot be
    // mistaken for the 21,000 s set above.
    EXPECT_EQ(update_check_due(section, c.from_focus, now, 1'800), c.due);
    // The temporary guard lives until the end of this statement, so the copy is made under the
    // lock and the lock is free again afterwards.
    const UpdateStatus after = **section.lock();
    if (c.due) {
      // Stamped with this moment and the delay of the random value.
      ASSERT_TRUE(after.last_check);
      EXPECT_EQ(after.last_check->monotonic, now.monotonic);
      EXPECT_EQ(after.last_check->wall.seconds, now.wall.seconds);
      EXPECT_EQ(after.next_check_delay, 22'500s);
    } else if (c.checked_before) {
      ASSERT_TRUE(after.last_check);
      // A refusal must leave the old stamp and delay alone; moving them would push the next check
      // further away each time somebody asks.
      EXPECT_EQ(after.last_check->monotonic, t0);
      EXPECT_EQ(after.next_check_delay, 21'000s);
    } else {
      EXPECT_FALSE(after.last_check);
      // Until a first check has been stamped the delay holds its largest value, meaning none has
      // been chosen.
      EXPECT_EQ(after.next_check_delay, Steady::duration::max());
    }
    // Being due stamps the clocks but leaves the phase idle; the change to checking belongs to
    // schedule_update_check.
    EXPECT_TRUE(std::holds_alternative<UpdateIdle>(after.phase));
  }

  // A poisoned section is never due.
  Guarded<UpdateStatus> poisoned{"poisoned"};
  poison(poisoned);
  // An hour ahead is well past the 30 s of a first check, so the refusal can only come from the
  // poisoning.
  EXPECT_FALSE(update_check_due(poisoned, false, UpdateClockReading{w0, Steady::now() + 1h}, 0));
  EXPECT_FALSE(poisoned.lock());
}

// A change is real when the phase or anything inside it differs: the same version with a size of
// 12 instead of none counts, and so does another error text. A new section starts out idle, which
// is why the first call reports nothing, and a poisoned one reports no change at all.
TEST(UpdateStateChange, ReportsOnlyARealChange) {
  Guarded<UpdateStatus> section{"poisoned"};
  EXPECT_FALSE(set_update_state(section, UpdateIdle{}));
  EXPECT_TRUE(set_update_state(section, UpdateChecking{}));
  EXPECT_FALSE(set_update_state(section, UpdateChecking{}));
  EXPECT_TRUE(set_update_state(section, UpdateAvailable{"0.28.9", std::nullopt, std::nullopt}));
  EXPECT_FALSE(set_update_state(section, UpdateAvailable{"0.28.9", std::nullopt, std::nullopt}));
  EXPECT_TRUE(set_update_state(section, UpdateAvailable{"0.28.9", std::nullopt, 12}));
  EXPECT_TRUE(set_update_state(section, UpdateDownloading{std::nullopt}));
  EXPECT_TRUE(set_update_state(section, UpdateDownloading{3}));
  EXPECT_FALSE(set_update_state(section, UpdateDownloading{3}));
  EXPECT_TRUE(set_update_state(section, UpdateError{"a"}));
  EXPECT_TRUE(set_update_state(section, UpdateError{"b"}));
  poison(section);
  EXPECT_FALSE(set_update_state(section, UpdateIdle{}));
}

// Newer than the running 0.28.8 and with a linux-x86_64 package. The package address is only
// carried into the found update; a check does not fetch it.
constexpr std::string_view kNewer =
    R"({"version": "0.28.9", "notes": "Better.", "platforms": {"linux-x86_64": {"url": "https://releases.voxtane.test/v.tar.gz", "signature": "c2ln", "size": 4096}}})";

// Checks against the HTTPS stand-in, on the process's pool, publishing into a counter.
class UpdateCheckRun : public ::testing::Test {
 protected:
  // The host points into this fixture through status and the publish callback, so the fixture must
  // outlive every task that holds the host.
  UpdateCheckRun() {
    host_->status = &section_;
    host_->updater = UpdaterSettings{"https://updates.voxtane.test/latest.json", "public-key", site_.settings()};
    host_->publish = [this] { ++published_; };
  }
  ~UpdateCheckRun() override {
    // The check task holds the host; it is done once it let go.
    std::weak_ptr<UpdateCheckHost> held = host_;
    // Giving up the fixture's own reference leaves the task's as the last one. Without the wait, a
    // late check would write to section_ and published_ after they are destroyed.
    host_.reset();
    EXPECT_TRUE(test::wait_until([&] { return held.expired(); }, 30s));
  }

  // The change runs under the lock, so it must not call status() or lock the section itself. Both
  // helpers dereference the guard unchecked and are unusable once the section is poisoned.
  void set(const std::function<void(UpdateStatus&)>& change) { change(**section_.lock()); }
  UpdateStatus status() { return **section_.lock(); }
  // Waits for the check to leave "checking".
  UpdatePhase settled() {
    // Leaving checking is not the end of the task, which still has to publish. The second wait
    // lasts until the fixture holds the sole reference, so that a publication count read
    // afterwards is final.
    EXPECT_TRUE(test::wait_until([&] { return !std::holds_alternative<UpdateChecking>(status().phase); }, 30s));
    EXPECT_TRUE(test::wait_until([&] { return host_.use_count() == 1; }, 30s)) << "the check task still runs";
    return status().phase;
  }

  test::HttpsSite site_;
  Guarded<UpdateStatus> section_{std::string(kUpdatesUnavailable)};
  std::shared_ptr<UpdateCheckHost> host_ = std::make_shared<UpdateCheckHost>();
  // Atomic because the outcome is published from a pool thread while the test thread resets and
  // reads the count.
  std::atomic<int> published_ = 0;
};

TEST_F(UpdateCheckRun, FromIdleOrErrorAFoundUpdateBecomesAvailable) {
  site_.serve("latest.json", kNewer);
  for (const bool from_error : {false, true}) {
    SCOPED_TRACE(from_error ? "from error" : "from idle");
    set([&](UpdateStatus& s) {
      // Starts each pass without a stamp, so the one checked below comes from this request and not
      // from the previous pass.
      s = UpdateStatus{};
      if (from_error) s.phase = UpdateError{std::string(kUpdatesUnavailable)};
      s.found = FoundUpdate{"0.1.0", std::nullopt, std::nullopt, "https://old.test/p", "c2ln", "{}", 900s};
      s.downloaded = DownloadedUpdate{*s.found, "/data/updates/package.tar.gz"};
      // Dismisses the very version the check will find. The check must keep this, so the view at
      // the end still reports the notice as dismissed.
      s.dismissed_version = "0.28.9";
    });
    published_ = 0;
    const auto before = Steady::now();
    ASSERT_TRUE(schedule_update_check(host_));
    {
      // Stamped at once, the old update and package dropped.
      const UpdateStatus scheduled = status();
      // The phase is left out here, since the task may already have finished by the time the copy
      // is taken.
      ASSERT_TRUE(scheduled.last_check);
      EXPECT_GE(scheduled.last_check->monotonic, before);
      EXPECT_GE(scheduled.next_check_delay, 20'700s);
      EXPECT_LE(scheduled.next_check_delay, 22'500s);
      EXPECT_FALSE(scheduled.downloaded);
    }
    EXPECT_EQ(settled(), UpdatePhase(UpdateAvailable{"0.28.9", "Better.", 4096}));
    const UpdateStatus after = status();
    ASSERT_TRUE(after.found);
    EXPECT_EQ(after.found->version, "0.28.9");
    EXPECT_EQ(after.found->download_url, "https://releases.voxtane.test/v.tar.gz");
    EXPECT_EQ(after.offered_version, "0.28.9");
    // "checking", then the outcome.
    EXPECT_EQ(published_.load(), 2);
    EXPECT_TRUE(build_update_view(after, "0.28.8").noticeDismissed);
  }
  // One manifest request for each of the two passes.
  EXPECT_EQ(site_.server.requests().size(), 2u);
}

TEST_F(UpdateCheckRun, OtherStatesAndAnInstallStartNothing) {
  site_.serve("latest.json", kNewer);
  const std::function<void(UpdateStatus&)> states[] = {
      [](UpdateStatus& s) { s.phase = UpdateChecking{}; },
      [](UpdateStatus& s) { s.phase = UpdateAvailable{"0.28.9", std::nullopt, std::nullopt}; },
      [](UpdateStatus& s) { s.phase = UpdateDownloading{40}; },
      [](UpdateStatus& s) { s.phase = UpdateReady{"0.28.9", std::nullopt}; },
      [](UpdateStatus& s) { s.installing = true; },
      [](UpdateStatus& s) {
        // An error alone would allow a new check, as the test above shows, so here the installing
        // flag is what blocks it.
        s.phase = UpdateError{"x"};
        s.installing = true;
      },
  };
  for (const auto& state : states) {
    set([&](UpdateStatus& s) {
      s = UpdateStatus{};
      state(s);
      s.found = FoundUpdate{"0.28.9", std::nullopt, std::nullopt, "https://x.test/p", "c2ln", "{}", 900s};
    });
    const UpdateStatus before = status();
    // The request still succeeds: asking while something is under way is no error, it just changes
    // nothing and leaves no stamp.
    ASSERT_TRUE(schedule_update_check(host_));
    const UpdateStatus after = status();
    EXPECT_EQ(after.phase, before.phase);
    EXPECT_EQ(after.found, before.found);
    EXPECT_FALSE(after.last_check);
  }
  EXPECT_EQ(published_.load(), 0);
  EXPECT_TRUE(site_.server.requests().empty());
}

TEST_F(UpdateCheckRun, NothingNewerIsIdleAndEveryFailureTheSameError) {
  // The running version ends idle even with no platforms listed, while a newer version without a
  // package is an error. The request itself succeeds in each row; the failure shows up in the
  // phase.
  struct Case {
    const char* name;
    std::string manifest;
    UpdatePhase outcome;
  } cases[] = {
      {"the running version", R"({"version": "0.28.8", "platforms": {}})", UpdateIdle{}},
      {"no package for this platform", R"({"version": "0.28.9", "platforms": {}})",
       UpdateError{"Updates are unavailable. Try again later."}},
      {"not JSON", "<html>", UpdateError{"Updates are unavailable. Try again later."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.serve("latest.json", c.manifest);
    set([](UpdateStatus& s) { s = UpdateStatus{}; });
    ASSERT_TRUE(schedule_update_check(host_));
    EXPECT_EQ(settled(), c.outcome);
    EXPECT_FALSE(status().found);
  }

  // Without a release feed a requested check fails the same way, asking nobody.
  const std::size_t asked = site_.server.requests().size();
  // The request count was taken just before, so any contact with the site after this point would
  // show.
  host_->updater.reset();
  set([](UpdateStatus& s) { s = UpdateStatus{}; });
  ASSERT_TRUE(schedule_update_check(host_));
  EXPECT_EQ(settled(), UpdatePhase(UpdateError{"Updates are unavailable. Try again later."}));
  EXPECT_EQ(site_.server.requests().size(), asked);
}

TEST_F(UpdateCheckRun, APoisonedSectionRefusesTheRequest) {
  poison(section_);
  // Unlike a failed check, this is refused in the return value, and not even checking is
  // published.
  const Result<> scheduled = schedule_update_check(host_);
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error(), "Updates are unavailable. Try again later.");
  EXPECT_EQ(published_.load(), 0);
}

}  // namespace
}  // namespace vx::reports
