/*
 * Tests the recognition log: one JSON object per line in recognition.jsonl, with up to two older
 * generations beside it as recognition.1.jsonl and recognition.2.jsonl. The tests go from the
 * inside out: the text of a line, the append that rotates the files by size, the log object that
 * drops records until it is given a folder, and last the log shared by the whole process. Those
 * that write work in temporary folders and judge by file names, sizes and contents. A log keeps
 * the first folder it is given, so the process-wide one is tested in a forked child.
 */
#include "store/diagnostics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "support/temp_dir.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

// 512 × 1024 bytes, the most a single file may hold. It repeats the log's own limit, and the
// boundary tests are exact to the byte, so the two values must change together.
constexpr std::size_t kLimit = 524'288;

// getline strips the line feed and yields no empty line after the last one, so the vector's size
// is the number of records.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_text_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A line of exactly `bytes` bytes with its line feed.
std::string line_of(std::size_t bytes, char fill = 'x') { return std::string(bytes - 1, fill) + "\n"; }

TEST(RecognitionDiagnostics, LineCarriesTheEightKeysInByteOrder) {
  const std::uint64_t before = unix_millis(now_utc());
  // The numbers are passed as pid, session, ms and value, not in the order of the written keys:
  // 4242, 7, 1500, 3 come out as ms 1500, pid 4242, session 7, value 3. The clock readings before
  // and after bracket at_ms, the one field that cannot be known ahead.
  const std::string line = format_recognition_event_line("model-load", "moonshine-medium", 4242, 7, 1500, 3);
  const std::uint64_t after = unix_millis(now_utc());
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\r'), std::string::npos);
  auto parsed = json::parse_strict(line);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at_ms", "event", "model", "ms", "pid", "session", "v", "value"}));
  const auto at = (*parsed)["at_ms"].get<std::uint64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  const std::string rest = line.substr(line.find(",\"event\""));
  EXPECT_EQ(rest, ",\"event\":\"model-load\",\"model\":\"moonshine-medium\",\"ms\":1500,\"pid\":4242,\"session\":7,"
                  "\"v\":1,\"value\":3}\n");

  const std::string zeros = format_recognition_event_line("desktop-start", "", 1, 0, 0, 0);
  EXPECT_NE(zeros.find(",\"event\":\"desktop-start\",\"model\":\"\",\"ms\":0,\"pid\":1,\"session\":0,\"v\":1,"
                       "\"value\":0}\n"),
            std::string::npos)
      << zeros;
  // A quote and a line feed inside a value must come out escaped; a raw line feed would split one
  // record into two lines.
  const std::string quoted = format_recognition_event_line("say \"hi\"\n", "", 1, 0, 0, 0);
  EXPECT_NE(quoted.find(R"("event":"say \"hi\"\n")"), std::string::npos) << quoted;
}

TEST(RecognitionDiagnostics, ModelIdsAreSanitisedAsAWhole) {
  // 78 letters plus a hyphen and a dot make 80 bytes, the longest id that is kept; one more letter
  // is too many.
  const std::string allowed80 = std::string(78, 'a') + "-.";
  struct Case {
    std::string model;
    std::string written;
  };
  // One unsuitable character replaces the whole id with the fixed text, not just that character.
  // An underscore, a slash, a space and a letter beyond ASCII are each enough, while an empty id
  // stays empty.
  const Case cases[] = {
      {allowed80, allowed80},
      {allowed80 + "b", "invalid-model-id"},
      {"whisper_small", "invalid-model-id"},
      {"org/model", "invalid-model-id"},
      {"two words", "invalid-model-id"},
      {"caf\xC3\xA9", "invalid-model-id"},
      {"", ""},
      {"screen-tab", "screen-tab"},
      {"Qwen3-ASR-0.6B", "Qwen3-ASR-0.6B"},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse_strict(format_recognition_event_line("e", c.model, 1, 0, 0, 0));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["model"], c.written) << c.model;
  }
}

TEST(RecognitionDiagnostics, RotationBoundaries) {
  test::TempDir dir;
  const fs::path current = dir / "recognition.jsonl";

  // S + L equal to the limit appends in place.
  write_text_file(current, line_of(kLimit - 100));
  append_recognition_log_line(dir.path(), line_of(100, 'n'));
  EXPECT_EQ(fs::file_size(current), kLimit);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"recognition.jsonl"});

  // One byte more rotates first; with no ".1" only the current file moves.
  append_recognition_log_line(dir.path(), "a\n");
  EXPECT_EQ(read_text_file(current), "a\n");
  EXPECT_EQ(fs::file_size(dir / "recognition.1.jsonl"), kLimit);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"recognition.jsonl", "recognition.1.jsonl"}));

  // With both older generations present, ".1" becomes ".2" and the former ".2" is gone.
  write_text_file(dir / "recognition.2.jsonl", "oldest\n");
  write_text_file(dir / "recognition.1.jsonl", "older\n");
  write_text_file(current, line_of(kLimit - 1));
  append_recognition_log_line(dir.path(), "new\n");
  EXPECT_EQ(read_text_file(current), "new\n");
  EXPECT_EQ(fs::file_size(dir / "recognition.1.jsonl"), kLimit - 1);
  EXPECT_EQ(read_text_file(dir / "recognition.2.jsonl"), "older\n");
}

TEST(RecognitionDiagnostics, OversizedLinesAreDroppedWithoutTouchingFiles) {
  test::TempDir dir;
  append_recognition_log_line(dir.path(), line_of(kLimit + 1));
  EXPECT_TRUE(names_in(dir.path()).empty());
  write_text_file(dir / "recognition.jsonl", "kept\n");
  append_recognition_log_line(dir.path(), line_of(kLimit + 1));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"recognition.jsonl"});
  EXPECT_EQ(read_text_file(dir / "recognition.jsonl"), "kept\n");

  // Exactly the limit is accepted (after rotating the non-empty current file).
  append_recognition_log_line(dir.path(), line_of(kLimit));
  EXPECT_EQ(fs::file_size(dir / "recognition.jsonl"), kLimit);
  EXPECT_EQ(read_text_file(dir / "recognition.1.jsonl"), "kept\n");
  append_recognition_log_line(dir.path(), "short\n");
  EXPECT_EQ(read_text_file(dir / "recognition.jsonl"), "short\n");
}

TEST(RecognitionDiagnostics, AFailedRotationLosesTheLineAndTheNextRecordRetries) {
  test::TempDir dir;
  const fs::path current = dir / "recognition.jsonl";
  write_text_file(current, line_of(kLimit - 2));
  write_text_file(dir / "recognition.1.jsonl", "older\n");
  // A non-empty folder in the oldest generation's place blocks the rename of ".1".
  fs::create_directories(dir / "recognition.2.jsonl" / "blocker");
  // 524,286 bytes plus 5 need a rotation, and its first step, .1 to .2, fails. The current file is
  // then neither moved nor appended to: growing it would break the size limit, and moving it would
  // overwrite .1.
  append_recognition_log_line(dir.path(), "lost\n");
  EXPECT_EQ(fs::file_size(current), kLimit - 2);
  EXPECT_EQ(read_text_file(dir / "recognition.1.jsonl"), "older\n");

  fs::remove_all(dir / "recognition.2.jsonl");
  append_recognition_log_line(dir.path(), "retried\n");
  EXPECT_EQ(read_text_file(current), "retried\n");
  EXPECT_EQ(read_text_file(dir / "recognition.2.jsonl"), "older\n");
  EXPECT_EQ(fs::file_size(dir / "recognition.1.jsonl"), kLimit - 2);
}

TEST(RecognitionDiagnostics, ManyRecordsKeepAtMostThreeBoundedFiles) {
  test::TempDir dir;
  RecognitionLog log;
  log.configure(dir.path());
  // With 40,000 bytes of event text, 13 lines fit into one file, so 200 records rotate the files
  // many times and the earliest are lost.
  const std::string event(40'000, 'e');
  for (std::uint64_t i = 0; i < 200; ++i) log.record(event, "moonshine-medium", 99, i, i, i);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"recognition.jsonl", "recognition.1.jsonl", "recognition.2.jsonl"}));
  // Starting at 0 with a strict comparison also requires that session 0 has been rotated out.
  std::uint64_t last_session = 0;
  for (const char* name : {"recognition.2.jsonl", "recognition.1.jsonl", "recognition.jsonl"}) {
    EXPECT_LE(fs::file_size(dir / name), kLimit) << name;
    for (const std::string& line : lines_of(dir / name)) {
      auto parsed = json::parse_strict(line);
      ASSERT_TRUE(parsed) << name;
      const auto session = (*parsed)["session"].get<std::uint64_t>();
      EXPECT_GT(session, last_session);  // generations and lines in order
      last_session = session;
    }
  }
  EXPECT_EQ(last_session, 199u);
}

TEST(RecognitionDiagnostics, UnconfiguredLogWritesNothingAndTheFirstFolderStays) {
  test::TempDir first, second;
  RecognitionLog log;
  EXPECT_FALSE(log.configured());
  log.record("before", "", 1, 0, 0, 0);
  log.configure(first.path());
  log.configure(second.path());
  EXPECT_TRUE(log.configured());
  log.record("after", "", 1, 0, 0, 0);
  const auto lines = lines_of(first / "recognition.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event\":\"after\""), std::string::npos);
  EXPECT_TRUE(names_in(second.path()).empty());

  auto guard = log.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->folder, first.path());
}

TEST(RecognitionDiagnostics, ProcessLogStartsUnconfigured) {
  // The process-wide log is fixed once per process, so it is exercised in a child of its own.
  test::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed check in the child would not reach the parent's test result, so the child reports by
  // exit code: 10 for a log configured from the start, 11 for one still unconfigured after being
  // given a folder, 12 for a wrong folder or no guard. _exit runs no destructors, so the child
  // does not delete the temporary folder that the parent reads afterwards.
  if (child == 0) {
    int code = recognition_log_configured() ? 10 : 0;
    record_recognition_event("dropped", "", 1);
    configure_recognition_log(dir.path());
    if (!recognition_log_configured()) code = 11;
    record_recognition_event("kept", "screen-tab", static_cast<std::uint32_t>(::getpid()), 0, 25, 1);
    if (auto guard = lock_recognition_log(); !guard || (*guard)->folder != dir.path()) code = 12;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = lines_of(dir / "recognition.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(",\"event\":\"kept\",\"model\":\"screen-tab\",\"ms\":25,\"pid\":" + std::to_string(child) +
                          ",\"session\":0,\"v\":1,\"value\":1}"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vx::store
