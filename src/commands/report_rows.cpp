/*
 * Builds the command rows for pending crashes and problem reports, each a lambda that reads its
 * arguments, calls into the reports functions and wraps the outcome as an Answer. A report goes
 * out to the caller from prepare_report and comes back as the `report` argument of copy_report and
 * send_report, where it is parsed again; no report is kept here between calls. The lambdas capture
 * what they need by value, so they stay usable after the builder has returned. A row whose
 * dependency is empty is left out, which makes a lookup of its name find no body.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "reports/crash_reports.hpp"
#include "reports/report.hpp"
#include "reports/report_send.hpp"
#include "setup/external_links.hpp"

namespace vx::commands {

namespace {

// The page's report read by the report's own strict rules; a refusal reads as the command layer's
// argument failure.
Result<reports::Report> report_argument(std::string_view command, const Arguments& args, const Caller& caller) {
  auto report = reports::read_report(args.get<json::Value>("report"));
  if (!report) return fail(argument_failure(caller.channel, command, "report", report.error()));
  return report;
}

}  // namespace

std::vector<Row> report_rows(std::shared_ptr<reports::CrashReports> crash_reports) {
  std::vector<Row> rows;
  // Without bookkeeping neither name gets a row, so the lambdas below can dereference the pointer
  // unchecked.
  if (!crash_reports) return rows;
  rows.push_back({"get_pending_crash", [crash_reports](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const auto pending, reports::crash_reports_state(*crash_reports));
                    // No pending crash is a success that answers null, not a failure.
                    if (!pending) return Answer::null();
                    std::string summary;
                    reports::write_crash_summary(*pending, summary);
                    return Answer(reports::pending_crash_value(*pending), std::move(summary));
                  }});
  rows.push_back({"dismiss_crash", [crash_reports](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(reports::dismiss_crash(*crash_reports, args.get<std::string>("id")));
                    return Answer::null();
                  }});
  return rows;
}

std::vector<Row> problem_report_rows(ProblemReportBodies bodies) {
  std::vector<Row> rows;
  // Both are tested once here because the body dereferences the bookkeeping and passes the
  // settings reader on with each call.
  if (bodies.crash_reports && bodies.settings) {
    rows.push_back({"prepare_report", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      // Translates the command layer's enum into the reports one; any value but
                      // crash becomes bug.
                      const auto kind =
                          args.get<ReportKind>("kind") == ReportKind::crash ? reports::ReportKind::crash : reports::ReportKind::bug;
                      const reports::ReportSources sources{bodies.data_dir, bodies.settings};
                      VX_ASSIGN_OR_RETURN(const reports::Report report,
                                          reports::prepare_report(*bodies.crash_reports, sources, kind,
                                                                  args.get<bool>("includeDiagnostics")));
                      std::string compact;
                      reports::write_report_json(report, compact);
                      return Answer(reports::report_value(report), std::move(compact));
                    }});
  }
  if (bodies.copy_to_clipboard) {
    rows.push_back({"copy_report", [copy = bodies.copy_to_clipboard](const Arguments& args, const Caller& caller) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const reports::Report report, report_argument("copy_report", args, caller));
                      // Validation and indentation both come before the clipboard write, so a
                      // report refused by either leaves the clipboard as it was.
                      VX_RETURN_IF_ERROR(reports::validate_report(report));
                      VX_ASSIGN_OR_RETURN(const std::string indented, reports::indented_report(report));
                      VX_RETURN_IF_ERROR(copy(indented));
                      return Answer::null();
                    }});
  }
  // Added unconditionally, since the body takes nothing from `bodies`: the report comes entirely
  // from the arguments.
  rows.push_back({"send_report", [](const Arguments& args, const Caller& caller) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const reports::Report report, report_argument("send_report", args, caller));
                    VX_ASSIGN_OR_RETURN(const reports::ReportReceipt receipt, reports::send_report(report));
                    return Answer(reports::receipt_value(receipt), reports::receipt_json(receipt));
                  }});
  // The pool is looked up when the command runs, not when the rows are built.
  rows.push_back(null_row("open_report_issues", [] {
    return setup::open_external_link(task_pool(), reports::issue_tracker_url(), reports::kIssueTrackerLabel);
  }));
  return rows;
}

}  // namespace vx::commands
