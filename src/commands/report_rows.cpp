#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "reports/crash_reports.hpp"

namespace vx::commands {

std::vector<Row> report_rows(std::shared_ptr<reports::CrashReports> crash_reports) {
  std::vector<Row> rows;
  if (!crash_reports) return rows;
  rows.push_back({"get_pending_crash", [crash_reports](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const auto pending, reports::crash_reports_state(*crash_reports));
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

}  // namespace vx::commands
