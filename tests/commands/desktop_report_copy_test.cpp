// copy_report as the pages call it, with the application's clipboard write, on a private X server;
// xclip reads what another program would paste.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/clipboard.hpp"
#include "commands/command_table.hpp"
#include "commands/row_sets.hpp"
#include "platform/process.hpp"
#include "support/x11_display.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;

// Gives what a separate xclip process reads from the clipboard selection as UTF-8 text. A failed
// or timed-out run and a non-zero exit all give nullopt, which never equals an expected string, so
// a comparison with it fails.
std::optional<std::string> pasted() {
  platform::ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"};
  auto done = platform::run_to_completion(command, 20s);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

// Runs the command in two steps: the entry in the frontend table supplies the declared arguments
// that the parsed payload is read against, and the row in the given table supplies the body. Text
// that is not strict JSON, arguments that do not fit and a refusal by the body all return as the
// error of one Result. The entry is dereferenced directly, so the name must be in the frontend
// table.
Result<Answer> call(const RowTable& rows, const std::string& payload) {
  const CommandEntry* entry = find_frontend_command("copy_report");
  auto parsed = json::parse_strict(payload);
  if (!parsed) return fail(parsed.error().describe());
  VX_ASSIGN_OR_RETURN(const Arguments arguments, read_arguments(Channel::page, "copy_report", entry->arguments(), *parsed));
  return run_body(rows.find("copy_report"), arguments, Caller{});
}

// The payload with one member of the report changed.
std::string with_member(const std::string& report, const std::string& key, const std::string& value) {
  // nlohmann::json keeps object keys sorted, so the dumped report also changes its member order.
  // That is harmless here, since these payloads are meant to be refused for the changed value.
  nlohmann::json changed = nlohmann::json::parse(report);
  changed[key] = value;
  return R"({"report":)" + changed.dump() + "}";
}

TEST(DesktopReportCopy, TheIndentedReportReachesTheClipboardAndARefusedOneLeavesItAlone) {
  auto display = test::X11Display::start(false);
  ASSERT_TRUE(display) << display.error();
  ProblemReportBodies bodies;
  // The guard from lock_clipboard lives until the lambda returns, so the lock is held for the
  // whole write.
  bodies.copy_to_clipboard = [](std::string_view text) -> Result<> {
    auto clipboard = app::lock_clipboard();
    VX_RETURN_IF_ERROR(app::copy_to_clipboard(text));
    return {};
  };
  auto rows = RowTable::create(problem_report_rows(std::move(bodies)));
  ASSERT_TRUE(rows) << rows.error();

  // The page's member order and a diagnostics object out of order: the copy has the report's own.
  const std::string report =
      R"({"notes":"Line one\nLine two","diagnostics":{"setupProfile":"light","events":[]},"crash":null,)"
      R"("app":{"os":"Debian GNU/Linux 12","arch":"x86_64","platform":"linux","version":"0.28.8"},)"
      R"("requestId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","kind":"bug","schema":1})";
  auto copied = call(*rows, R"({"report":)" + report + "}");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->page_json(), "null");
  const std::string expected = "{\n"
                               "  \"schema\": 1,\n"
                               "  \"kind\": \"bug\",\n"
                               "  \"requestId\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\n"
                               "  \"app\": {\n"
                               "    \"version\": \"0.28.8\",\n"
                               "    \"platform\": \"linux\",\n"
                               "    \"arch\": \"x86_64\",\n"
                               "    \"os\": \"Debian GNU/Linux 12\"\n"
                               "  },\n"
                               "  \"notes\": \"Line one\\nLine two\",\n"
                               "  \"crash\": null,\n"
                               "  \"diagnostics\": {\n"
                               "    \"events\": [],\n"
                               "    \"setupProfile\": \"light\"\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(pasted(), expected);

  // The first two payloads are complete reports with one bad value; the last two fail earlier, on
  // the shape of the arguments: an array where an object belongs, and no report at all.
  struct Refusal {
    std::string payload;
    std::string error;
  } refusals[] = {
      {with_member(report, "requestId", "nope"), "Invalid report ID."},
      {with_member(report, "notes", " "), "Check the report fields before sending."},
      {R"({"report":[]})", "invalid args `report` for command `copy_report`: invalid type: sequence, expected struct Report"},
      {R"({})", "invalid args `report` for command `copy_report`: command copy_report missing required key report"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    auto refused = call(*rows, r.payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.error);
    // The first copy must still be there after each refusal, so this also catches a body that
    // writes to the clipboard before it refuses.
    EXPECT_EQ(pasted(), expected);
  }
}

}  // namespace
}  // namespace vx::commands
