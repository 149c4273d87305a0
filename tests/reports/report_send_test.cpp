/*
 * Checks what sending a report shows the user and what it puts on the wire, using local HTTPS
 * servers. Three tests start one server process each, run report_tool once per case, and compare
 * its exit code, its output and the growth of the server's request log. The other two work in
 * process: one posts through send_report_to and inspects the request that arrived, the other
 * checks the indented text form and needs no server. Reports start from a valid bug or crash and
 * are altered where a case needs it, so a changed result points at that alteration.
 */
#include "reports/report_send.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;
using Json = nlohmann::ordered_json;

// A version 4 UUID in plain hyphenated form: its third group starts with 4 and its fourth with 9.
// The ID cases further down are variations of this value.
constexpr const char* kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Passes the checks as it stands. Json is the ordered type, so a dump keeps the members in this
// order, and the null crash and diagnostics are written out rather than left out.
Json valid_bug() {
  return Json{{"schema", 1},
              {"kind", "bug"},
              {"requestId", kUuid},
              {"app", Json{{"version", "0.28.8"}, {"platform", "linux"}, {"arch", "x86_64"}, {"os", "Debian GNU/Linux 12"}}},
              {"notes", "The window went blank."},
              {"crash", nullptr},
              {"diagnostics", nullptr}};
}

// Empty notes are allowed here because a crash report does not need them, while blank notes make a
// bug report fail. Assigning to an existing key keeps its place in the ordered object.
Json valid_crash() {
  Json report = valid_bug();
  report["kind"] = "crash";
  report["notes"] = "";
  report["crash"] = Json{{"summary", "index out of bounds"}, {"location", "store.cpp:12"}, {"backtrace", ""}};
  return report;
}

// Takes the report by value, so the caller's copy stays as it was and a table row can build its
// variant in one expression, such as a valid bug with schema set to 2.
template <typename Change>
Json changed(Json report, Change&& change) {
  change(report);
  return report;
}

// The report service's stand-in as its own program, with scripted answers per path.
class ReportService {
 public:
  // Returns once the server has announced its port. A constructor cannot use the fatal ASSERT
  // macros, so a failed start is recorded with ADD_FAILURE and port_ stays empty; the test body
  // still runs after that.
  explicit ReportService(const std::vector<std::pair<std::string, std::pair<int, std::string>>>& answers,
                         const std::vector<std::string>& stalls = {}) {
    // Both folders are there before the program starts. Nothing is put into root, so a path
    // without an --answer has no file behind it.
    fs::create_directories(tmp_ / "root");
    fs::create_directories(tmp_ / "state");
    platform::ProcessCommand serve;
    serve.program = fs::path(VX_TOOLS_DIR) / "https_stand_in";
    serve.arguments = {"--root", (tmp_ / "root").string(), "--state", (tmp_ / "state").string()};
    // Each body goes into a file of its own and the argument names that file, so bodies with
    // quotes, line feeds or thousands of spaces need no escaping. The thirteenth answer below, /ok
    // with status 200, becomes "/ok=200:" followed by the path of answer-12.
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const fs::path body = tmp_ / ("answer-" + std::to_string(i));
      write_text_file(body, answers[i].second.second);
      serve.arguments.push_back("--answer");
      serve.arguments.push_back(answers[i].first + "=" + std::to_string(answers[i].second.first) + ":" + body.string());
    }
    for (const std::string& path : stalls) {
      serve.arguments.push_back("--stall");
      serve.arguments.push_back(path);
    }
    auto started = platform::start_process(serve);
    if (!started) {
      ADD_FAILURE() << "the stand-in did not start";
      return;
    }
    server_.emplace(std::move(*started));
    // The port file is the signal that the server is up, so its address is built only after the
    // file exists. The steady clock keeps the 20 s limit independent of changes to the system
    // time.
    const auto deadline = Clock::now() + 20s;
    while (!fs::exists(state() / "port") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!fs::exists(state() / "port")) {
      ADD_FAILURE() << "the stand-in never announced its port";
      return;
    }
    const std::string port = read_text_file(state() / "port");
    // Keeps the text before the first line feed. Without one, find returns npos and substr takes
    // the whole text.
    port_ = port.substr(0, port.find('\n'));
  }
  // The process is stopped before any member is destroyed, so it is told to end while its folders
  // still exist. After a failed start server_ is empty and there is nothing to stop.
  ~ReportService() {
    if (server_) server_->stop();
  }

  fs::path state() const { return tmp_ / "state"; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  // A log that does not exist yet reads as empty, so the comparison before and after a send also
  // works for the very first request.
  std::string requests() const {
    return fs::exists(state() / "requests.log") ? read_text_file(state() / "requests.log") : std::string();
  }

  struct Sent {
    // Stays at -1 when the tool could not be run to its end, a value that no case expects.
    int code = -1;
    std::string out;
    // Covers the whole run of the tool, process start included, so bounds on it need some slack.
    std::chrono::milliseconds took{};
  };
  // report_tool send with the report as its file and VOXTANE_REPORT_URL as given (none: unset).
  Sent send(const Json& report, const std::optional<std::string>& endpoint) const {
    // The same file is overwritten by each send of this service, so two sends must not overlap.
    const fs::path file = tmp_ / "report.json";
    write_text_file(file, report.dump());
    platform::ProcessCommand c;
    c.program = fs::path(VX_TOOLS_DIR) / "report_tool";
    c.arguments = {"send", file.string()};
    // The certificate comes from the server's state folder, so the tool can verify a server whose
    // certificate no system store knows. That is why the server has to be up before the first
    // send.
    c.set_env("VOXTANE_TEST_CA_FILE", (state() / "ca.pem").string());
    if (endpoint) {
      c.set_env("VOXTANE_REPORT_URL", *endpoint);
    } else {
      // Removed explicitly, so that a value in the environment the tests run in cannot decide the
      // case without an address.
      c.remove_env("VOXTANE_REPORT_URL");
    }
    const auto started = Clock::now();
    // This limit lies far above the time the stalled case may take, so there the tool's own time
    // limit has to end the run.
    auto done = platform::run_to_completion(c, 60s);
    if (!done) {
      ADD_FAILURE() << done.error();
      return {};
    }
    std::string out = done->output;
    // Takes off a single line feed, the end of the printed line. Any further one stays and makes
    // the comparison fail.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {done->status.code, out, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)};
  }

 private:
  // Members are destroyed in reverse order, so the folder has to be declared before server_ to
  // outlive the process that works in it.
  TempDir tmp_;
  std::optional<platform::ChildProcess> server_;
  std::string port_;
};

TEST(SendReport, EachAnswerOfTheServiceBecomesItsReceiptOrOneSentence) {
  const std::string receipt = R"({"receiptId":"r-1.A_b","replayed":true})";
  // One character more than the longest ID accepted: 160 passes in /longest-id, 161 fails in
  // /long-id.
  const std::string long_id = std::string(161, 'a');
  // A valid receipt padded with white space to exactly 4,096 bytes.
  std::string padded = " \n" + receipt;
  // 4,096 bytes is the largest body still read as a receipt. /oversized appends one more space and
  // is refused at 4,097, although its JSON is still valid.
  padded += std::string(4'096 - padded.size(), ' ');
  // Several answers are near twins. /busy-large has the status of /busy but 5,000 bytes, and its
  // result shows that the size limit wins over the status. /other-error differs from /disabled in
  // its last punctuation mark only, and /bad carries the exact text of /disabled under 400, so
  // that sentence counts only word for word and only with 503.
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> answers = {
      {"/accepted", {202, receipt}},
      {"/reordered", {202, " {\"replayed\":false,\"receiptId\":\"x\"}\n"}},
      {"/padded", {202, padded}},
      {"/slash", {202, R"({"receiptId":"a/b","replayed":false})"}},
      {"/long-id", {202, R"({"receiptId":")" + long_id + R"(","replayed":false})"}},
      {"/longest-id", {202, R"({"receiptId":")" + std::string(160, 'a') + R"(","replayed":false})"}},
      {"/empty-id", {202, R"({"receiptId":"","replayed":false})"}},
      {"/extra", {202, R"({"receiptId":"r","replayed":false,"at":1})"}},
      {"/trailing", {202, receipt + "x"}},
      {"/oversized", {202, padded + " "}},
      {"/busy-large", {429, std::string(5'000, ' ')}},
      {"/busy", {429, ""}},
      {"/ok", {200, receipt}},
      {"/moved", {307, ""}},
      {"/disabled", {503, R"({"error":"Reports are not enabled yet."})"}},
      {"/other-error", {503, R"({"error":"Reports are not enabled yet!"})"}},
      {"/down", {503, ""}},
      {"/too-large", {413, ""}},
      {"/bad", {400, R"({"error":"Reports are not enabled yet."})"}},
  };
  const ReportService service(answers);
  const std::string invalid = "The report service returned an invalid receipt.";
  const std::string not_accepted = "The report service could not accept this report. Try again or copy it below.";
  // A receipt is printed in one fixed form whatever the layout of the answer: /reordered comes out
  // with receiptId first and without white space. A good receipt under 200 is still refused, as
  // /ok shows, because acceptance means 202. /nothing-here is missing from the answers on purpose
  // and ends like any other unexpected status.
  struct Case {
    std::string path;
    int code;
    std::string out;
  } cases[] = {
      {"/accepted", 0, receipt},
      {"/reordered", 0, R"({"receiptId":"x","replayed":false})"},
      {"/padded", 0, receipt},
      {"/slash", 1, invalid},
      {"/long-id", 1, invalid},
      {"/longest-id", 0, R"({"receiptId":")" + std::string(160, 'a') + R"(","replayed":false})"},
      {"/empty-id", 1, invalid},
      {"/extra", 1, invalid},
      {"/trailing", 1, invalid},
      {"/oversized", 1, invalid},
      {"/busy-large", 1, invalid},
      {"/busy", 1, "Too many reports. Wait a minute and try again."},
      {"/ok", 1, not_accepted},
      {"/moved", 1, not_accepted},
      // The stand-in's own redirect: not followed, so the second address is never asked.
      {"/redirect/127.0.0.1/accepted", 1, not_accepted},
      {"/disabled", 1, "Reports are not enabled yet."},
      {"/other-error", 1, "Reports are temporarily unavailable. Try again or copy it below."},
      {"/down", 1, "Reports are temporarily unavailable. Try again or copy it below."},
      {"/too-large", 1, "The report exceeds 64 KB. Shorten your notes."},
      {"/bad", 1, not_accepted},
      {"/nothing-here", 1, not_accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = service.requests();
    const auto sent = service.send(valid_bug(), service.url(c.path));
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.out, c.out);
    // The log must grow by exactly one line of host and path. A retry or a followed redirect would
    // add a second line and fail here even if the printed sentence were right.
    EXPECT_EQ(service.requests(), before + "127.0.0.1 " + c.path + "\n") << "one request, to that path";
  }
}

// A timeout, an address that cannot be used and a missing address all end in the same sentence and
// exit code 1, so a page needs no separate case for them.
TEST(SendReport, AServiceThatNeverAnswersOrAnAddressThatIsNoneEndsInTheSendSentence) {
  const ReportService service({}, {"/stalled"});
  const std::string sentence = "Could not send the report. Try again or copy it below.";
  const auto stalled = service.send(valid_bug(), service.url("/stalled"));
  EXPECT_EQ(stalled.out, sentence);
  EXPECT_EQ(stalled.code, 1);
  // The two bounds bracket a wait of about fifteen seconds. The lower one proves that the tool
  // really waited for the server, the upper one that it gave up by itself.
  EXPECT_GE(stalled.took, 14s);
  EXPECT_LT(stalled.took, 16s);
  // An empty optional makes send remove the variable, which differs from setting it to a bad
  // address. The ftp case is a well-formed address, so it is the scheme that gets refused.
  for (const std::optional<std::string>& endpoint : {std::optional<std::string>("not an address"),
                                                    std::optional<std::string>("ftp://127.0.0.1/api/report"),
                                                    // This build names no service of its own.
                                                    std::optional<std::string>()}) {
    SCOPED_TRACE(endpoint.value_or("(unset)"));
    const auto sent = service.send(valid_bug(), endpoint);
    EXPECT_EQ(sent.code, 1);
    EXPECT_EQ(sent.out, sentence);
  }
}

// Runs each altered report through the tool and ties three results together: the printed text, the
// exit code and whether the server saw a request. Reports right at a limit sit next to ones just
// past it, so a limit that moves by one breaks a case.
TEST(SendReport, EveryCheckRunsBeforeAnyRequest) {
  const ReportService service({{"/api/report", {202, R"({"receiptId":"r","replayed":false})"}}});
  const std::string check = "Check the report fields before sending.";
  const std::string sent_ok = R"({"receiptId":"r","replayed":false})";
  const auto with_id = [](std::string id) { return changed(valid_bug(), [&](Json& r) { r["requestId"] = id; }); };
  // Builds notes of n characters that take 4 * n bytes. With 4,000 of them the notes are 16,000
  // bytes long and still pass, which shows that the limit counts characters and not bytes.
  const auto notes_of = [](std::size_t n) {
    std::string notes;
    for (std::size_t i = 0; i < n; ++i) notes += "\xf0\x9f\x98\x80";  // four bytes each
    return changed(valid_bug(), [&](Json& r) { r["notes"] = notes; });
  };
  // A report whose compact JSON is exactly `size` bytes: the diagnostics carry the padding.
  const auto report_of_size = [](std::size_t size) {
    Json report = valid_bug();
    report["diagnostics"] = Json{{"pad", ""}};
    // Measured with an empty pad, so the remaining size - base bytes are exactly the padding: the
    // letter p needs no escape and adds one byte each. A size below base would wrap around, so
    // callers must ask for more than the bare report takes.
    const std::size_t base = report.dump().size();
    report["diagnostics"]["pad"] = std::string(size - base, 'p');
    // Guards the helper itself. If the padding were off by one, the two cases around 65,536 bytes
    // would test the wrong side of the limit.
    EXPECT_EQ(report.dump().size(), size);
    return report;
  };
  // Refusals come in three kinds. A value of the right type that breaks a rule gives the general
  // sentence, an unknown or missing member or a schema of 256 names the field, and an ID that does
  // not parse has its own text. Other spellings of a valid UUID, such as braces or 32 bare digits,
  // parse but get the general sentence; upper case is accepted. The bug with a crash also gets
  // notes, so that blank notes cannot be the cause of its refusal.
  struct Case {
    const char* what;
    Json report;
    std::string out;
  } cases[] = {
      {"32 digits", with_id("3f2504e04f8941d39a0c0305e82c3301"), check},
      {"braced", with_id("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"), check},
      {"a URN", with_id("urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"), check},
      {"version 1", with_id("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), check},
      {"another variant", with_id("3f2504e0-4f89-41d3-ca0c-0305e82c3301"), check},
      {"36 characters that are no UUID", with_id("3f2504e0-4f89-41d3-9a0c-0305e82c330g"), "Invalid report ID."},
      {"hyphens out of place", with_id("3f2504e04-f89-41d3-9a0c-0305e82c3301"), "Invalid report ID."},
      {"upper case hyphenated", with_id("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), sent_ok},
      {"schema 2", changed(valid_bug(), [](Json& r) { r["schema"] = 2; }), check},
      {"blank notes of a bug", changed(valid_bug(), [](Json& r) { r["notes"] = " \n\t\u2003"; }), check},
      {"a bug with a crash", changed(valid_crash(), [](Json& r) { r["kind"] = "bug"; r["notes"] = "x"; }), check},
      {"a crash without one", changed(valid_bug(), [](Json& r) { r["kind"] = "crash"; }), check},
      {"a crash with empty notes", valid_crash(), sent_ok},
      {"4,000 characters in 16,000 bytes", notes_of(4'000), sent_ok},
      {"4,001 characters", notes_of(4'001), check},
      {"Windows", changed(valid_bug(), [](Json& r) { r["app"]["platform"] = "Windows"; }), check},
      {"windows", changed(valid_bug(), [](Json& r) { r["app"]["platform"] = "windows"; }), sent_ok},
      {"an empty version", changed(valid_bug(), [](Json& r) { r["app"]["version"] = ""; }), check},
      {"a 41-byte arch", changed(valid_bug(), [](Json& r) { r["app"]["arch"] = std::string(41, 'a'); }), check},
      {"a 200-byte os", changed(valid_bug(), [](Json& r) { r["app"]["os"] = std::string(200, 'o'); }), sent_ok},
      {"a 201-byte os", changed(valid_bug(), [](Json& r) { r["app"]["os"] = std::string(201, 'o'); }), check},
      {"a 16,385-byte backtrace",
       changed(valid_crash(), [](Json& r) { r["crash"]["backtrace"] = std::string(16'385, 'b'); }), check},
      {"a 2,001-byte summary", changed(valid_crash(), [](Json& r) { r["crash"]["summary"] = std::string(2'001, 's'); }), check},
      {"a 301-byte location", changed(valid_crash(), [](Json& r) { r["crash"]["location"] = std::string(301, 'l'); }), check},
      {"diagnostics as an array", changed(valid_bug(), [](Json& r) { r["diagnostics"] = Json::array(); }), check},
      {"diagnostics as a number", changed(valid_bug(), [](Json& r) { r["diagnostics"] = 3; }), check},
      {"crash and diagnostics left out", changed(valid_bug(), [](Json& r) { r.erase("crash"); r.erase("diagnostics"); }), sent_ok},
      {"exactly 65,536 bytes", report_of_size(65'536), sent_ok},
      {"one byte more", report_of_size(65'537), "The report exceeds 64 KB. Shorten your notes."},
      {"an extra member of app", changed(valid_bug(), [](Json& r) { r["app"]["extra"] = ""; }),
       "invalid args `report` for command `send_report`: unknown field `extra`, expected one of `version`, "
       "`platform`, `arch`, `os`"},
      {"an extra member of crash", changed(valid_crash(), [](Json& r) { r["crash"]["thread"] = "main"; }),
       "invalid args `report` for command `send_report`: unknown field `thread`, expected one of `summary`, "
       "`location`, `backtrace`"},
      {"an extra member", changed(valid_bug(), [](Json& r) { r["receipt"] = nullptr; }),
       "invalid args `report` for command `send_report`: unknown field `receipt`, expected one of `schema`, `kind`, "
       "`requestId`, `app`, `notes`, `crash`, `diagnostics`"},
      {"a schema past 255", changed(valid_bug(), [](Json& r) { r["schema"] = 256; }),
       "invalid args `report` for command `send_report`: invalid value for `schema`, expected u8"},
      {"no notes", changed(valid_bug(), [](Json& r) { r.erase("notes"); }),
       "invalid args `report` for command `send_report`: missing field `notes`"},
  };
  const std::string url = service.url("/api/report");
  // All cases share one server, so the log is read anew before each send and only its growth
  // counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = service.requests();
    const auto sent = service.send(c.report, url);
    EXPECT_EQ(sent.out, c.out);
    // The expected text also decides the exit code and the request: only the printed receipt goes
    // with 0 and a longer log.
    EXPECT_EQ(sent.code, c.out == sent_ok ? 0 : 1);
    EXPECT_EQ(service.requests() != before, c.out == sent_ok) << "a refused report must not be sent";
  }
}

// What reaches the service: the compact report, posted with its content type, diagnostics sorted.
TEST(SendReport, PostsTheCompactReportAsJson) {
  TempDir tmp;
  const test::TestCa ca;
  ca.write_pem(tmp / "ca.pem");
  test::HttpsStandIn service(ca, test::StandInOptions{tmp / "root", {}, {}});
  // Answers with the smallest valid receipt, because this test is about the request and not about
  // how answers are read.
  test::ScriptedReply accepted;
  accepted.status = 202;
  accepted.body = R"({"receiptId":"r","replayed":false})";
  service.script("/api/report", accepted);
  ::setenv("VOXTANE_TEST_CA_FILE", (tmp / "ca.pem").c_str(), 1);
  Json page = valid_bug();
  // Set out of order at both levels, with b last and z before a. The expected body has them sorted
  // throughout, while the rest of the report keeps its declared order.
  page["diagnostics"] = Json{{"setupProfile", nullptr}, {"events", Json::array()}, {"b", Json{{"z", 1}, {"a", 2}}}};
  auto report = read_report(page);
  ASSERT_TRUE(report) << report.error();
  auto receipt = send_report_to(*report, "https://127.0.0.1:" + std::to_string(service.port()) + "/api/report");
  ::unsetenv("VOXTANE_TEST_CA_FILE");
  // The variable is already unset at this point, so a failed send ends the test without leaving it
  // to later tests in the same process.
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt_json(*receipt), R"({"receiptId":"r","replayed":false})");
  const auto seen = service.requests();
  // Fatal on purpose, since the next lines read seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"schema":1,"kind":"bug","requestId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
            R"("app":{"version":"0.28.8","platform":"linux","arch":"x86_64","os":"Debian GNU/Linux 12"},)"
            R"("notes":"The window went blank.","crash":null,)"
            R"("diagnostics":{"b":{"a":2,"z":1},"events":[],"setupProfile":null}})");
}

// Covers the text a user can copy when sending fails. The comparison is on the whole string, so a
// change in indentation, order or escaping shows up at once.
TEST(CopyReportForm, IndentedWithTwoSpacesInDeclaredOrderAndNoFinalLineFeed) {
  Json page = valid_crash();
  page["crash"]["backtrace"] = "    at store.cpp:12\n\t\"q\"\x01";
  // models is set before events but comes out after it, and the empty array stays on one line as
  // [].
  page["diagnostics"] = Json{{"models", Json{{"speech", "m"}}}, {"events", Json::array()}};
  auto report = read_report(page);
  ASSERT_TRUE(report) << report.error();
  auto indented = indented_report(*report);
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented, "{\n"
                       "  \"schema\": 1,\n"
                       "  \"kind\": \"crash\",\n"
                       "  \"requestId\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\n"
                       "  \"app\": {\n"
                       "    \"version\": \"0.28.8\",\n"
                       "    \"platform\": \"linux\",\n"
                       "    \"arch\": \"x86_64\",\n"
                       "    \"os\": \"Debian GNU/Linux 12\"\n"
                       "  },\n"
                       "  \"notes\": \"\",\n"
                       "  \"crash\": {\n"
                       "    \"summary\": \"index out of bounds\",\n"
                       "    \"location\": \"store.cpp:12\",\n"
                       "    \"backtrace\": \"    at store.cpp:12\\n\\t\\\"q\\\"\\u0001\"\n"
                       "  },\n"
                       "  \"diagnostics\": {\n"
                       "    \"events\": [],\n"
                       "    \"models\": {\n"
                       "      \"speech\": \"m\"\n"
                       "    }\n"
                       "  }\n"
                       "}");
}

}  // namespace
}  // namespace vx::reports
