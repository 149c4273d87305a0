// The problem-report commands as the pages reach them, from a console, for tests:
//
//   report_tool prepare --kind bug|crash [--diagnostics]
//   report_tool send FILE
//
// prepare makes the Runtime on VOXTANE_DATA_DIR and the crash bookkeeping as a start does (so the
// previous run's files become the pending crash), and removes its own session marker at exit.
// send reads FILE as the page's report, checks and sends it. Each prints the command's JSON or its
// sentence and exits 0 or 1.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/cli_rows.hpp"
#include "app/events.hpp"
#include "app/runtime.hpp"
#include "commands/command_table.hpp"
#include "common/json.hpp"
#include "common/task_pool.hpp"
#include "reports/crash_reports.hpp"
#include "store/data_dir.hpp"

namespace {

int usage() {
  std::fputs("usage: report_tool prepare --kind bug|crash [--diagnostics]\n       report_tool send FILE\n", stderr);
  return 2;
}

int answer(const vx::Result<vx::commands::Answer>& result) {
  if (!result) {
    std::printf("%s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s\n", result->page_json().c_str());
  return 0;
}

// The page call of that name with that payload, through the rows the desktop serves.
vx::Result<vx::commands::Answer> call(const vx::app::DesktopCommands& commands, std::string_view name,
                                      const vx::json::Value& payload) {
  VX_ASSIGN_OR_RETURN(auto rows, vx::app::desktop_command_rows(commands));
  const vx::commands::CommandEntry* entry = vx::commands::find_frontend_command(name);
  if (entry == nullptr) return vx::fail("no such command");
  VX_ASSIGN_OR_RETURN(const vx::commands::Arguments arguments,
                      vx::commands::read_arguments(vx::commands::Channel::page, name, entry->arguments(), payload));
  return vx::commands::run_body(rows->find(name), arguments, vx::commands::Caller{});
}

vx::Result<vx::commands::Answer> prepare(std::string_view kind, bool diagnostics,
                                         std::shared_ptr<vx::reports::CrashReports>& crash) {
  VX_ASSIGN_OR_RETURN(const std::filesystem::path data_dir, vx::store::resolve_data_dir());
  VX_ASSIGN_OR_RETURN(crash, vx::reports::init_crash_reports(data_dir, [](std::string_view, std::optional<std::string>) {}));
  vx::app::RuntimeOptions options;
  options.dictation_threads = false;
  VX_ASSIGN_OR_RETURN(auto runtime, vx::app::create_runtime(std::move(options)));
  vx::app::DesktopCommands commands;
  commands.runtime = runtime;
  commands.events = std::make_shared<vx::app::EventBus>();
  commands.crash_reports = crash;
  vx::json::Value payload = vx::json::Value::object();
  payload["kind"] = std::string(kind);
  payload["includeDiagnostics"] = diagnostics;
  return call(commands, "prepare_report", payload);
}

vx::Result<vx::commands::Answer> send(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return vx::fail("cannot read " + file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto report = vx::json::parse_strict(text);
  if (!report) return vx::fail(report.error().describe());
  vx::json::Value payload = vx::json::Value::object();
  payload["report"] = std::move(*report);
  // send_report needs nothing of the Runtime: only its row is called.
  VX_ASSIGN_OR_RETURN(auto rows, vx::commands::RowTable::create(vx::commands::problem_report_rows({})));
  const vx::commands::CommandEntry* entry = vx::commands::find_frontend_command("send_report");
  VX_ASSIGN_OR_RETURN(const vx::commands::Arguments arguments,
                      vx::commands::read_arguments(vx::commands::Channel::page, "send_report", entry->arguments(), payload));
  return vx::commands::run_body(rows.find("send_report"), arguments, vx::commands::Caller{});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view verb = argv[1];
  int code = 0;
  if (verb == "prepare") {
    std::string kind;
    bool diagnostics = false;
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--kind" && i + 1 < argc) {
        kind = argv[++i];
      } else if (arg == "--diagnostics") {
        diagnostics = true;
      } else {
        return usage();
      }
    }
    if (kind.empty()) return usage();
    std::shared_ptr<vx::reports::CrashReports> crash;
    code = answer(prepare(kind, diagnostics, crash));
    if (crash) vx::reports::end_session(*crash);
  } else if (verb == "send" && argc == 3) {
    code = answer(send(argv[2]));
  } else {
    return usage();
  }
  std::fflush(stdout);
  (void)vx::task_pool().drain(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::_Exit(code);
}
