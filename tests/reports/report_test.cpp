/*
 * Checks how a report is put together before it is sent. The in-process tests cover the parts one
 * by one: picking recent events from the log, building the diagnostics, and shrinking a report
 * until it fits its size limit. The last two tests run report_tool prepare on a data folder of
 * their own and check the finished JSON, including how a leftover session file turns into a crash
 * report. Each test writes its input into a fresh temporary folder or builds it in memory, so none
 * depends on another.
 */
#include "reports/report.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_text_file;

// nlohmann::json sorts its keys, so these lines already have the member order of the expected
// output. For 7 the result is {"at_ms":7,"event":"e7","model":"m","v":1}.
std::string event_line(std::size_t n) {
  return nlohmann::json{{"at_ms", n}, {"event", "e" + std::to_string(n)}, {"model", "m"}, {"v", 1}}.dump();
}

// Returns the data folder and not the log file, because read_recent_events takes the folder and
// finds the log below it.
fs::path write_log(const TempDir& tmp, const std::string& text) {
  fs::create_directories(tmp / "diagnostics");
  write_text_file(tmp / "diagnostics" / "recognition.jsonl", text);
  return tmp.path();
}

std::vector<std::string> event_names(const json::Value& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["event"].get<std::string>());
  return names;
}

// Each of the 300 good lines is followed by one that must be skipped, so the hundred is counted in
// qualifying lines and not in lines read. With the final record there are 301, and the newest
// hundred are e202 to e300 plus last.
TEST(RecentEvents, TheNewestHundredQualifyingLinesOldestFirstWithOnlyTheirEightMembers) {
  TempDir tmp;
  std::string log;
  // Each entry breaks one condition: not an object, no event, an event that is no string or has 81
  // characters, a space or a non-ASCII letter in it, a model with a slash, or an empty line.
  const std::vector<std::string> noise = {
      "not json",
      "[1,2]",
      R"({"model":"m"})",
      R"({"event":5,"model":"m"})",
      R"({"event":")" + std::string(81, 'x') + R"(","model":"m"})",
      R"({"event":"has space","model":"m"})",
      R"({"event":"caf)" "\xc3\xa9" R"(","model":"m"})",
      R"({"event":"ok","model":"a/b"})",
      "",
  };
  // Even lines end in CR LF, so the reader also has to cope with a carriage return before the line
  // feed.
  for (std::size_t n = 1; n <= 300; ++n) {
    log += event_line(n) + (n % 2 == 0 ? "\r\n" : "\n");
    log += noise[n % noise.size()] + "\n";
  }
  // The newest line: odd members and a member order of its own.
  log += R"({"value":1.5,"session":-3,"ms":"12","pid":7,"extra":"x","model":"m","event":"last","v":18446744073709551615})";
  const json::Value events = read_recent_events(write_log(tmp, log));
  ASSERT_EQ(events.size(), 100u);
  std::vector<std::string> expected;
  for (std::size_t n = 202; n <= 300; ++n) expected.push_back("e" + std::to_string(n));
  expected.push_back("last");
  EXPECT_EQ(event_names(events), expected);
  EXPECT_EQ(json::write_compact(events[0]), R"({"at_ms":202,"event":"e202","model":"m","v":1})");
  // The fraction, the negative number, the string and the unknown member are gone, while the
  // largest unsigned 64-bit value survives exactly. The members come out sorted although the line
  // had them in another order.
  EXPECT_EQ(json::write_compact(events[99]), R"({"event":"last","model":"m","pid":7,"v":18446744073709551615})");
}

TEST(RecentEvents, AWindowIntoALargerLogNeverUsesItsFirstLine) {
  // Exactly 131,072 bytes: a complete record, a long line and one more record.
  const std::string first = R"({"event":"first","model":"m"})";
  // 42 bytes long, and first has 29. With three line feeds that leaves 130,998 bytes for the
  // filler, so the window has exactly the size asserted below.
  const std::string last = event_line(7);
  const std::string window =
      first + "\n" + std::string(131'072 - first.size() - last.size() - 3, 'x') + "\n" + last + "\n";
  ASSERT_EQ(window.size(), 131'072u);
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> expected;
  };
  // In the two longer logs the last 131,072 bytes are the same window, starting with a whole
  // record. Reading from there cannot tell a cut line from a complete one, so the first line is
  // dropped in both; only a log read from its beginning keeps it.
  const Case cases[] = {
      {"a log of exactly the window is read whole", window, {"first", "e7"}},
      // The window starts right at the record, which still counts as cut.
      {"a longer log drops the window's first line", "zzz\n" + window, {"e7"}},
      // The tail of a longer line that happens to be a record of its own.
      {"the tail of a cut line", R"(["x",)" + window, {"e7"}},
      {"no final line feed", window.substr(0, window.size() - 1), {"first", "e7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    EXPECT_EQ(event_names(read_recent_events(write_log(tmp, c.log))), c.expected);
  }
  // Without a log the result is an empty array and not an error, as on a data folder that was
  // never used.
  TempDir missing;
  EXPECT_EQ(json::write_compact(read_recent_events(missing.path())), "[]");
}

// Fills the four model settings and a fixed profile, so a test can give each model an ID of a
// different kind.
store::Settings settings_with(std::string cleanup, std::string meeting, std::string notes, std::string speech) {
  store::Settings s;
  s.cleanupModel = std::move(cleanup);
  s.meetingAsrModel = std::move(meeting);
  s.notesModel = std::move(notes);
  s.asrModel = std::move(speech);
  s.setupProfile = store::SetupProfile::Balanced;
  return s;
}

TEST(ReportDiagnostics, SortedMembersSafeModelIdsAndARedactedGpuName) {
  TempDir tmp;
  write_log(tmp, event_line(1) + "\n");
  ReportSources sources;
  sources.data_dir = tmp.path();
  // An ID of 81 characters and one with a slash become "unknown", an empty one stays empty, and
  // one of 80 characters is kept, which marks the limit from both sides.
  sources.settings = [] {
    return Result<store::Settings>(settings_with(std::string(81, 'a'), "", "a/b", std::string(80, 'b')));
  };
  sources.hardware = [] {
    models::HardwareProbe probe;
    probe.total_ram_bytes = 17'179'869'184ull;
    probe.logical_cores = 16;
    models::GpuInfo gpu;
    // Everything from the slash on has to be replaced, so that a path inside a driver's text does
    // not end up in a report.
    gpu.name = "NVIDIA RTX at /opt/driver/libcuda.so";
    probe.gpu = gpu;
    return probe;
  };
  auto diagnostics = build_diagnostics(sources);
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  EXPECT_EQ(json::write_compact(*diagnostics),
            R"({"events":[{"at_ms":1,"event":"e1","model":"m","v":1}],)"
            R"("hardware":{"gpu":"NVIDIA RTX at [path omitted]","logicalCores":16,"physicalCores":null,"ramBytes":17179869184},)"
            R"("models":{"cleanup":"unknown","meetingSpeech":"","notes":"unknown","speech":")" +
                std::string(80, 'b') + R"("},"setupProfile":"balanced"})");

  // Unreadable settings fail the diagnostics as a whole, and the message is passed on unchanged.
  sources.settings = [] { return Result<store::Settings>(fail("An operation was interrupted. Restart Voxtane before continuing.")); };
  EXPECT_EQ(build_diagnostics(sources).error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

// Uses one report for three steps, each starting from what the step before left behind. The order
// of sacrifice matters: events go first, and the backtrace is touched only when no event is left.
TEST(ReportFitting, EventsGoOldestFirstThenTheBacktraceIsHalvedAtACharacterBoundary) {
  json::Value events = json::Value::array();
  for (std::size_t n = 0; n < 100; ++n) events.push_back(json::Value{{"at_ms", n}, {"event", std::string(600, 'e')}});
  Report report;
  report.kind = ReportKind::crash;
  report.requestId = "00000000-0000-4000-8000-000000000000";
  report.app = ReportApp{"0.28.7", "linux", "x86_64", "Debian GNU/Linux 12"};
  report.crash = CrashDetail{"index out of bounds", "store.cpp:12", std::string(16'000, 'b')};
  report.diagnostics = std::make_unique<json::Value>(json::Value{{"events", events}});

  // Events alone: just enough of the oldest go.
  ASSERT_TRUE(fit_report(report));
  std::string json;
  write_report_json(report, json);
  EXPECT_LE(json.size(), kPreparedReportLimit);
  // An event here takes about 624 bytes with its comma. Unused room below 650 bytes therefore
  // means that putting back the last removed event would not have fitted.
  EXPECT_GT(json.size(), kPreparedReportLimit - 650) << "more events went than needed";
  const auto& kept = (*report.diagnostics)["events"];
  ASSERT_GT(kept.size(), 0u);
  // The newest event is still there, so the removal started at the old end.
  EXPECT_EQ(kept.back()["at_ms"], 99);
  EXPECT_EQ(report.crash->backtrace.size(), 16'000u);

  // A backtrace too long by itself: every event goes, then one halving, whose cut would fall
  // inside the two-byte character and is pulled back before it.
  report.crash->backtrace = std::string(24'999, 'a') + "\xc3\xa9" + std::string(25'000, 'x');
  report.diagnostics = std::make_unique<json::Value>(json::Value{{"events", events}});
  ASSERT_TRUE(fit_report(report));
  EXPECT_TRUE((*report.diagnostics)["events"].empty());
  EXPECT_EQ(report.crash->backtrace, std::string(24'999, 'a'));

  // Nothing left to shorten: the backtrace is halved away, then the report is refused.
  report.crash->backtrace = "abc";
  // The summary is never shortened, so nothing can make this report fit. The backtrace goes from 3
  // bytes to 1 and then to 0 before the error is returned.
  report.crash->summary = std::string(42'000, 's');
  EXPECT_EQ(fit_report(report).error(), "The report is too large.");
  EXPECT_EQ(report.crash->backtrace, "");
}

// The tool runs the command as the pages reach it, on a data folder of its own.
struct Prepared {
  int code = -1;
  std::string out;
};

// The data folder and the home and XDG folders all point below the test's own folder, so a run
// neither reads nor changes the files of the user who runs the tests. Calls with the same home
// share state, which the tests below use to check what one run leaves for the next.
Prepared run_prepare(const TempDir& home, std::vector<std::string> arguments) {
  platform::ProcessCommand c;
  c.program = fs::path(VX_TOOLS_DIR) / "report_tool";
  c.arguments = {"prepare"};
  c.arguments.insert(c.arguments.end(), arguments.begin(), arguments.end());
  c.set_env("VOXTANE_DATA_DIR", (home / "data").string());
  c.set_env("HOME", (home / "home").string());
  c.set_env("XDG_CONFIG_HOME", (home / "home" / ".config").string());
  c.set_env("XDG_DATA_HOME", (home / "home" / ".local" / "share").string());
  auto done = platform::run_to_completion(c, 60s);
  if (!done) {
    ADD_FAILURE() << done.error();
    return {};
  }
  std::string out = done->output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {done->status.code, out};
}

TEST(PrepareReport, ABugReportWithoutDiagnosticsHasItsSevenKeysInOrderAndAFreshId) {
  TempDir home;
  fs::create_directories(home / "data");
  const Prepared first = run_prepare(home, {"--kind", "bug"});
  ASSERT_EQ(first.code, 0) << first.out;
  // The pattern has to match the whole output, so member order and the absence of white space
  // count too. The 4 and the set 89ab fix the version and variant of a random UUID.
  const std::regex shape(
      R"re(\{"schema":1,"kind":"bug","requestId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)re"
      R"re("app":\{"version":"0\.28\.8","platform":"linux","arch":"x86_64","os":"[^"]*"\},"notes":"","crash":null,"diagnostics":null\})re");
  EXPECT_TRUE(std::regex_match(first.out, shape)) << first.out;
  const Prepared second = run_prepare(home, {"--kind", "bug"});
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_NE(nlohmann::json::parse(first.out)["requestId"], nlohmann::json::parse(second.out)["requestId"]);
  // The tool ended its session as the application does: no crash is left for the next run.
  EXPECT_FALSE(fs::exists(home / "data" / "crash" / "session.json"));

  const Prepared crash = run_prepare(home, {"--kind", "crash"});
  EXPECT_EQ(crash.code, 1);
  EXPECT_EQ(crash.out, "There is no saved crash report.");

  const Prepared with = run_prepare(home, {"--kind", "bug", "--diagnostics"});
  ASSERT_EQ(with.code, 0) << with.out;
  // Parsed with the ordered type, because the plain one sorts its keys and the order check below
  // would then pass for any output.
  const auto diagnostics = nlohmann::ordered_json::parse(with.out)["diagnostics"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "hardware", "models", "setupProfile"}));
  EXPECT_EQ(diagnostics["models"]["speech"], "parakeet-tdt-0.6b-v2");
}

TEST(PrepareReport, ALeftoverSessionMarkerBecomesACrashReportOfThatVersion) {
  TempDir home;
  fs::create_directories(home / "data" / "crash");
  // The file that a session leaves behind when it does not end properly. Its version differs from
  // that of the tool, so the test can tell which of the two a report carries.
  write_text_file(home / "data" / "crash" / "session.json",
                  R"({"pid":4242,"version":"0.28.7","startedAt":"2026-12-01T10:00:00Z"})");
  const Prepared crash = run_prepare(home, {"--kind", "crash"});
  ASSERT_EQ(crash.code, 0) << crash.out;
  const auto report = nlohmann::json::parse(crash.out);
  EXPECT_EQ(report["kind"], "crash");
  EXPECT_EQ(report["app"]["version"], "0.28.7");
  EXPECT_EQ(report["crash"]["summary"],
            "Previous session did not exit cleanly; a crash, forced quit or power loss may have caused this.");
  EXPECT_TRUE(report["diagnostics"].is_null());
  // Preparing leaves the pending crash alone; a bug report ignores it.
  const Prepared bug = run_prepare(home, {"--kind", "bug"});
  ASSERT_EQ(bug.code, 0) << bug.out;
  EXPECT_TRUE(nlohmann::json::parse(bug.out)["crash"].is_null());
  EXPECT_EQ(nlohmann::json::parse(bug.out)["app"]["version"], "0.28.8");
  // Asks for the crash a second time, after both a crash and a bug report were prepared. It must
  // still be there with the old version, since preparing alone does not use it up.
  const Prepared again = run_prepare(home, {"--kind", "crash"});
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(nlohmann::json::parse(again.out)["app"]["version"], "0.28.7");
}

}  // namespace
}  // namespace vx::reports
