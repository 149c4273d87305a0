/*
 * Runs the crash report start-up repeatedly over one temporary folder and checks what each start
 * concludes from the files the previous one left. A start reads the panic record and the session
 * marker, turns them into at most one pending crash, saves that crash and writes its own marker.
 * The pending crash then waits in memory and on disk until it is dismissed by id. A run that ends
 * without end_session leaves its marker behind, which is how the tests stand in for a killed
 * process. Folders placed where files belong provoke the write and delete failures.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/json.hpp"
#include "common/time.hpp"
#include "reports/crash_reports.hpp"
#include "support/temp_dir.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;

// The raw string leaves each \n as two characters, so it is the JSON parser that turns them into
// line breaks in the backtrace.
constexpr std::string_view kPanicRecord =
    R"({"category":"index out of bounds","location":"store.cpp:12","thread":"main","version":"0.27.1",)"
    R"("platform":"linux","at":"2026-01-02T03:04:05Z","backtrace":"   0: vx::app::load\n             at /home/alice/src/store.cpp:12\n   1: main /home/alice"})";
// The version differs from both the panic record's and the running program's, so a test can tell
// which source a pending crash took it from.
constexpr std::string_view kSession = R"({"pid":4242,"version":"0.26.0","startedAt":"2026-01-02T03:00:00Z"})";

// Each test gets its own folder, and calling start() again in the same test plays the next launch
// over the files left there.
class CrashReportsTest : public ::testing::Test {
 protected:
  fs::path crash_dir() const { return dir_.path() / "crash"; }
  fs::path file(std::string_view name) const { return crash_dir() / name; }
  void put(std::string_view name, std::string_view bytes) {
    fs::create_directories(crash_dir());
    test::write_text_file(file(name), bytes);
  }

  // The callback captures this, so the returned reports must not outlive the fixture. An event
  // without a value is recorded with an empty string.
  std::shared_ptr<CrashReports> start() {
    auto reports = init_crash_reports(dir_.path(), [this](std::string_view event, std::optional<std::string> value) {
      events_.emplace_back(std::string(event), value.value_or(""));
    });
    // The message is only built when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(reports.has_value()) << reports.error();
    return reports ? *reports : nullptr;
  }

  // Two layers are unwrapped here: the outer one says whether the state could be read, the inner
  // one whether a crash is waiting. An unreadable state fails the test and then looks like no
  // crash.
  static std::optional<PendingCrash> pending_of(CrashReports& reports) {
    auto state = crash_reports_state(reports);
    EXPECT_TRUE(state.has_value());
    return state ? *state : std::nullopt;
  }

  test::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(CrashReportsTest, FirstStartWritesOnlyTheSessionMarker) {
  auto reports = start();
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->folder(), crash_dir());
  EXPECT_FALSE(pending_of(*reports));
  // With nothing waiting, the answer is JSON null and not an error.
  EXPECT_EQ(*get_pending_crash(*reports), json::Value(nullptr));
  EXPECT_FALSE(fs::exists(file("pending.json")));

  const std::optional<Session> session = read_session(file("session.json"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(session->version, "0.28.8");
  EXPECT_TRUE(parse_rfc3339(session->started_at));
  // Compact, keys in declared order.
  const std::string text = test::read_text_file(file("session.json"));
  EXPECT_TRUE(text.starts_with("{\"pid\":")) << text;
  EXPECT_NE(text.find("\"version\":\"0.28.8\",\"startedAt\":\""), std::string::npos) << text;
  EXPECT_TRUE(events_.empty());
}

TEST_F(CrashReportsTest, LeftSessionMarkerBecomesAnUnexpectedExit) {
  put("session.json", kSession);
  auto reports = start();
  const auto pending = pending_of(*reports);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, CrashReason::UnexpectedExit);
  EXPECT_EQ(pending->crash, (CrashDetail{std::string("Previous session did not exit cleanly; a crash, forced quit or power loss may have caused this."), "", ""}));
  EXPECT_EQ(pending->app.version, "0.26.0");
  EXPECT_EQ(pending->app.platform, "linux");
  // The id has the form of a random UUID: 36 characters, with the version digit 4 at index 14,
  // after eight digits, a hyphen, four digits and another hyphen.
  EXPECT_EQ(pending->id.size(), 36u);
  EXPECT_EQ(pending->id[14], '4');

  // The pending crash is on disk in its written form, and the marker is this run's.
  const std::optional<PendingCrash> stored = read_pending_crash(file("pending.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, pending->id);
  std::string summary;
  write_crash_summary(*pending, summary);
  // The file must match the summary writer byte for byte, so a change to key order or spacing in
  // that writer shows up here.
  EXPECT_EQ(test::read_text_file(file("pending.json")), summary);
  EXPECT_TRUE(summary.starts_with("{\"id\":\"" + pending->id + "\",\"reason\":\"unexpectedExit\",\"app\":{\"version\":"));
  EXPECT_EQ(read_session(file("session.json"))->version, "0.28.8");
}

TEST_F(CrashReportsTest, PanicRecordBecomesARedactedPanicAndIsRemoved) {
  put("last-panic.json", kPanicRecord);
  // With both files present the panic record wins, and the marker does not produce a second crash.
  put("session.json", kSession);
  auto reports = start();
  const auto pending = pending_of(*reports);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, CrashReason::Panic);
  EXPECT_EQ(pending->app.version, "0.27.1");  // the record's, over the marker's
  EXPECT_EQ(pending->crash.summary, "index out of bounds");
  EXPECT_EQ(pending->crash.location, "store.cpp:12");
  // The source path after "at" shrinks to its file name and line with a four-space indent, while
  // the bare home path in the last frame is replaced as a whole.
  EXPECT_EQ(pending->crash.backtrace, "   0: vx::app::load\n    at store.cpp:12\n   1: main [path omitted]");
  EXPECT_FALSE(fs::exists(file("last-panic.json")));

  const json::Value value = *get_pending_crash(*reports);
  EXPECT_EQ(value["reason"], "panic");
  EXPECT_EQ(value["crash"]["summary"], "index out of bounds");
}

TEST_F(CrashReportsTest, PanicRecordTextsAreFilteredCutAndRedacted) {
  const std::string location = "C:\\Users\\alice\\" + std::string(1'000, 'x') + "\xC3\xA9";
  json::Value record = *json::parse_strict(kPanicRecord);
  // The message key set next is another name for the same field, and a record holding both is
  // treated as unreadable.
  record.erase("category");
  record["message"] = "Index out of bounds";  // the older key; not a known message by letter case
  record["location"] = "at " + location;
  // The last character takes two bytes, making 81 in all. The expected 79 letters show that the
  // cut drops that character whole instead of leaving half of it, which would be invalid UTF-8.
  record["version"] = std::string(79, 'v') + "\xC3\xA9";
  put("last-panic.json", json::write_compact(record));
  auto reports = start();
  const auto pending = pending_of(*reports);
  ASSERT_TRUE(pending);
  // A message that is not recognised is replaced entirely, since free text could carry private
  // data.
  EXPECT_EQ(pending->crash.summary, std::string("C++ panic (message omitted because it may contain private data)"));
  EXPECT_EQ(pending->crash.location, "    at [path omitted]");
  EXPECT_EQ(pending->app.version, std::string(79, 'v'));

  record.erase("message");
  record["category"] = "explicit panic";
  // The same boundary case for the location: 299 letters and a two-byte character make 301 bytes,
  // and only the letters remain.
  record["location"] = std::string(299, 'y') + "\xC3\xA9";
  put("last-panic.json", json::write_compact(record));
  reports = start();
  EXPECT_EQ(pending_of(*reports)->crash.location, std::string(299, 'y'));
}

TEST_F(CrashReportsTest, UnreadablePanicRecordsStillCountAsPanics) {
  json::Value both = *json::parse_strict(kPanicRecord);
  both["message"] = "explicit panic";
  const std::string cases[] = {
      "not json",
      std::string(70'000, ' ') + std::string(kPanicRecord),
      std::string(kPanicRecord) + " x",
      R"({"category":"explicit panic"})",
      json::write_compact(both),  // one field under both of its names
  };
  for (const std::string& bytes : cases) {
    put("last-panic.json", bytes);
    auto reports = start();
    const auto pending = pending_of(*reports);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->reason, CrashReason::Panic);
    EXPECT_EQ(pending->crash, (CrashDetail{"C++ panic (details unavailable)", "", ""}));
    // No version can be taken from the unreadable record, so the running program's is reported.
    EXPECT_EQ(pending->app.version, "0.28.8");
    EXPECT_FALSE(fs::exists(file("last-panic.json")));
  }
}

TEST_F(CrashReportsTest, ArrayFormRecordsAreRead) {
  put("last-panic.json",
      R"(["explicit panic","main.cpp:1","main","0.28.7","linux","2026-01-01T00:00:00Z","   0: main"])");
  auto reports = start();
  EXPECT_EQ(pending_of(*reports)->crash, (CrashDetail{"explicit panic", "main.cpp:1", "   0: main"}));
}

TEST_F(CrashReportsTest, WaitingCrashSurvivesAKillButNotANewPanic) {
  put("session.json", kSession);
  // The reports object is dropped without end_session, so this run's marker stays for the next
  // start. The crash itself is copied out first.
  const PendingCrash first = *pending_of(*start());

  // Killed again: the marker of the second run is left; the waiting crash stays as it was.
  const PendingCrash kept = *pending_of(*start());
  EXPECT_EQ(kept.id, first.id);
  EXPECT_EQ(kept.crash, first.crash);
  EXPECT_EQ(read_pending_crash(file("pending.json"))->id, first.id);

  put("last-panic.json", kPanicRecord);
  const PendingCrash replaced = *pending_of(*start());
  EXPECT_NE(replaced.id, first.id);
  EXPECT_EQ(replaced.reason, CrashReason::Panic);
  EXPECT_EQ(read_pending_crash(file("pending.json"))->id, replaced.id);
}

// A pending file that fails validation is neither reported nor overwritten nor deleted, so its
// bytes stay as they were.
TEST_F(CrashReportsTest, InvalidPendingFileCountsAsAbsentAndStays) {
  const std::string bad =
      R"({"id":"x","reason":"crash","app":{"version":"1","platform":"linux","arch":"x86_64","os":"o"},)"
      R"("crash":{"summary":"s","location":"","backtrace":""}})";
  put("pending.json", bad);
  auto reports = start();
  EXPECT_FALSE(pending_of(*reports));
  EXPECT_EQ(test::read_text_file(file("pending.json")), bad);
}

TEST_F(CrashReportsTest, DismissNeedsTheExactId) {
  put("session.json", kSession);
  auto reports = start();
  const std::string id = pending_of(*reports)->id;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // An id that does not match is not an error: the call succeeds and leaves both the state and the
  // file alone. The comparison is case-sensitive.
  EXPECT_TRUE(dismiss_crash(*reports, upper).has_value());
  EXPECT_TRUE(dismiss_crash(*reports, "").has_value());
  EXPECT_TRUE(pending_of(*reports));
  EXPECT_TRUE(fs::exists(file("pending.json")));

  EXPECT_TRUE(dismiss_crash(*reports, id).has_value());
  EXPECT_FALSE(pending_of(*reports));
  EXPECT_EQ(*get_pending_crash(*reports), json::Value(nullptr));
  EXPECT_FALSE(fs::exists(file("pending.json")));
  // Repeating a dismissal is harmless, because by now no crash is waiting.
  EXPECT_TRUE(dismiss_crash(*reports, id).has_value());
}

TEST_F(CrashReportsTest, FailedDismissKeepsThePendingCrash) {
  put("session.json", kSession);
  auto reports = start();
  const std::string id = pending_of(*reports)->id;
  // The file has to go first, because a folder cannot be created under a path that is a regular
  // file.
  fs::remove(file("pending.json"));
  fs::create_directories(file("pending.json") / "inside");  // cannot be removed as a file
  EXPECT_EQ(dismiss_crash(*reports, id), fail("Could not clear the saved crash report. Try again."));
  // The crash stays in memory when its file cannot be removed, so the user can try again with the
  // same id.
  EXPECT_EQ(pending_of(*reports)->id, id);
}

TEST_F(CrashReportsTest, ClearingAFile) {
  // A file that is already missing counts as cleared.
  EXPECT_TRUE(clear_saved_crash(dir_.path() / "missing.json").has_value());
  put("x.json", "{}");
  EXPECT_TRUE(clear_saved_crash(file("x.json")).has_value());
  EXPECT_FALSE(fs::exists(file("x.json")));
  // The inner folder matters: an empty folder could be removed by a plain filesystem remove, a
  // non-empty one cannot.
  fs::create_directories(file("folder.json") / "inside");
  EXPECT_EQ(clear_saved_crash(file("folder.json")), fail("Could not clear the saved crash report. Try again."));
}

TEST_F(CrashReportsTest, CleanExitRemovesTheMarker) {
  auto reports = start();
  ASSERT_TRUE(fs::exists(file("session.json")));
  end_session(*reports);
  EXPECT_FALSE(fs::exists(file("session.json")));
  end_session(*reports);  // nothing left: still quiet
  // Without a marker or a panic record, the next start has nothing to report.
  EXPECT_FALSE(pending_of(*start()));
}

TEST_F(CrashReportsTest, UnwritableCrashFilesAreLoggedAndTheStartGoesOn) {
  // Folders where the files should be: none of them can be replaced or removed.
  put("session.json", kSession);
  fs::create_directories(file("last-panic.json") / "inside");
  auto reports = start();
  ASSERT_TRUE(reports);
  const auto pending = pending_of(*reports);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, CrashReason::Panic);
  // Only the panic record is blocked at this start, so a single event is logged; the pending crash
  // and the marker are written normally.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], std::make_pair(std::string("crash-panic-clear-failed"),
                                       std::string("Could not clear the saved crash report. Try again.")));

  events_.clear();
  fs::remove(file("session.json"));
  fs::create_directories(file("session.json") / "inside");
  fs::remove(file("pending.json"));
  fs::create_directories(file("pending.json") / "inside");
  reports = start();
  ASSERT_TRUE(reports);
  // The panic record left behind was reported at the first start; the marker made this one.
  EXPECT_EQ(pending_of(*reports)->reason, CrashReason::UnexpectedExit);
  // The order of events shows the order of work: the pending crash is saved before the panic
  // record is cleared, and the new marker is written last. Saving first means that a kill in
  // between does not lose the panic.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].first, "crash-pending-write-failed");
  EXPECT_EQ(events_[1].first, "crash-panic-clear-failed");
  EXPECT_EQ(events_[2].first, "crash-session-write-failed");
  EXPECT_TRUE(events_[2].second.starts_with("Cannot replace the saved file: ")) << events_[2].second;
}

// A panic record that cannot be removed (here a folder in its place, which no user, root neither,
// can unlink) is one pending crash, kept with its id over any number of starts, and none once the
// user has dismissed it; a record that changes is a new panic.
TEST_F(CrashReportsTest, AnUndeletablePanicRecordIsReportedOnce) {
  fs::create_directories(file("last-panic.json") / "inside");
  const PendingCrash first = *pending_of(*start());
  EXPECT_EQ(first.reason, CrashReason::Panic);
  // Checked first, so that the comparison below cannot pass with nothing on either side.
  ASSERT_TRUE(read_reported_panic(file("reported-panic.json")));
  EXPECT_EQ(read_reported_panic(file("reported-panic.json")), panic_record_stamp(file("last-panic.json")));

  for (int run = 0; run < 3; ++run) {
    auto reports = start();
    const auto pending = pending_of(*reports);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id, first.id);
    EXPECT_EQ(pending->reason, CrashReason::Panic);
    EXPECT_EQ(read_pending_crash(file("pending.json"))->id, first.id);
    end_session(*reports);  // a clean exit: no marker left to stand for a crash
  }

  auto reports = start();
  ASSERT_TRUE(dismiss_crash(*reports, first.id).has_value());
  end_session(*reports);
  // Dismissal removes the pending crash but not the remembered stamp, so the record still lying
  // there is recognised and not reported again.
  EXPECT_FALSE(pending_of(*start()));
  EXPECT_TRUE(fs::exists(file("last-panic.json")));

  // A new panic in its place is reported again, once.
  fs::remove_all(file("last-panic.json"));
  fs::create_directories(file("last-panic.json") / "again");
  // Written at another moment than the first (file times can be coarser than a few starts).
  fs::last_write_time(file("last-panic.json"), fs::file_time_type::clock::now() + std::chrono::hours(1));
  const PendingCrash second = *pending_of(*start());
  EXPECT_NE(second.id, first.id);
  // The new stamp has been remembered in turn, so a second start over the same record keeps the
  // id.
  EXPECT_EQ(pending_of(*start())->id, second.id);

  // A record that can be removed leaves nothing to remember.
  fs::remove_all(file("last-panic.json"));
  put("last-panic.json", kPanicRecord);
  const PendingCrash third = *pending_of(*start());
  EXPECT_NE(third.id, second.id);
  EXPECT_EQ(third.crash.summary, "index out of bounds");
  EXPECT_FALSE(fs::exists(file("last-panic.json")));
  EXPECT_FALSE(fs::exists(file("reported-panic.json")));
}

TEST_F(CrashReportsTest, MissingCrashFolderStopsTheStart) {
  test::write_text_file(dir_.path() / "crash", "a file, not a folder");
  // This failure stops the start, unlike blocked files inside the folder, which are only logged.
  EXPECT_EQ(init_crash_reports(dir_.path(), nullptr), fail("Could not create the crash report folder."));
}

TEST_F(CrashReportsTest, PoisonedStateAnswersWithItsSentence) {
  put("session.json", kSession);
  auto reports = start();
  try {
    // The guard lives inside the try block, so the exception releases it during unwinding, and
    // that is what marks the state as poisoned for later callers.
    auto guard = reports->pending().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto unavailable = fail("Crash report state is unavailable.");
  EXPECT_EQ(crash_reports_state(*reports).error(), unavailable.error());
  EXPECT_EQ(get_pending_crash(*reports).error(), unavailable.error());
  // This id matches no crash and would otherwise succeed quietly, so the error shows that the
  // state is checked before the id.
  EXPECT_EQ(dismiss_crash(*reports, "x"), unavailable);
}

}  // namespace
}  // namespace vx::reports
