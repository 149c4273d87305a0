/*
 * Builds the command rows for setup: permissions, license terms, setup status, locating existing
 * files and opening legal pages. Each row pairs a command name with a callback that reads its
 * arguments, calls the setup code and turns the result into an Answer; errors are passed on
 * unchanged. Rows that depend on a member of `bodies` appear only when that member is set, while
 * the permission and link rows are present regardless. The callbacks own what they capture, so
 * they stay usable after setup_rows returns.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "common/task_pool.hpp"
#include "models/command_records.hpp"
#include "setup/download_consent.hpp"
#include "setup/external_links.hpp"
#include "setup/locate.hpp"
#include "setup/permissions.hpp"
#include "setup/setup_status.hpp"

namespace vx::commands {

namespace {

// Both forms are made from one status, so the value and the serialized text cannot disagree.
Answer status_answer(const setup::SetupStatus& status) {
  return Answer(setup::setup_status_value(status), setup::serialize_setup_status(status));
}

}  // namespace

// Taken by value so that the callbacks can be moved into their rows. Each member is tested before
// it is moved from, and a member used by two rows has to be copied instead.
std::vector<Row> setup_rows(SetupBodies bodies) {
  std::vector<Row> rows;
  rows.push_back({"permission_drag", [](const Arguments&, const Caller& caller) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(setup::permission_drag(caller.window_label));
                    return Answer::null();
                  }});
  if (bodies.snapshot_settings) {
    rows.push_back({"get_download_requirements", [settings = std::move(bodies.snapshot_settings)](
                                                     const Arguments& args, const Caller&) -> Result<Answer> {
                      // The settings are fetched on each call, not when the row is built, so the
                      // requirements follow later changes to the settings.
                      VX_ASSIGN_OR_RETURN(store::Settings current, settings());
                      VX_ASSIGN_OR_RETURN(std::vector<setup::LicenseGroup> groups,
                                          setup::download_requirements(current, args.get<std::vector<std::string>>("ids")));
                      return Answer(models::download_requirements_value(groups));
                    }});
  }
  if (bodies.change_settings) {
    rows.push_back({"acknowledge_download_terms", [change = std::move(bodies.change_settings)](
                                                      const Arguments& args, const Caller&) -> Result<Answer> {
                      // Parsed here, outside the settings change, so the change itself only has to
                      // record the entries.
                      const std::vector<setup::Acknowledgment> entries =
                          setup::acknowledgments_from_value(args.get<json::Value>("acknowledgments"));
                      // Refused before any lock is waited for.
                      if (entries.empty()) return fail(std::string(setup::kChooseTermsText));
                      // The inner callback receives the settings and returns the updated record.
                      // It holds `entries` by reference, so `change` must run it before returning
                      // and must not keep it.
                      return change([&entries](store::Settings settings) {
                        return setup::record_acknowledgments(std::move(settings), entries);
                      });
                    }});
  }
  // Both channels run these on the pool already: they read files and may hash gigabytes.
  if (bodies.setup_status) {
    rows.push_back({"get_setup", [status = std::move(bodies.setup_status)](const Arguments&,
                                                                           const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const setup::SetupStatus now, status());
                      return status_answer(now);
                    }});
  }
  if (bodies.locate) {
    // `locate` is copied, not moved, because locate_converter below needs it too. Both commands
    // answer with the setup status that results, in the same shape as get_setup, so a page can
    // handle the three alike.
    rows.push_back({"locate_models", [locate = bodies.locate](const Arguments& args, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const setup::SetupStatus now,
                                          setup::locate_models(*locate, std::filesystem::path(args.get<std::string>("path"))));
                      return status_answer(now);
                    }});
    rows.push_back({"locate_converter", [locate = bodies.locate](const Arguments& args,
                                                                 const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const setup::SetupStatus now, setup::locate_converter(
                                                                            *locate, std::filesystem::path(args.get<std::string>("path"))));
                      return status_answer(now);
                    }});
  }
  // The pages' own: the console has no browser to hand.
  rows.push_back({"open_legal_link", [](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(setup::open_legal_link(task_pool(), args.get<std::string>("url")));
                    return Answer::null();
                  }});
  rows.push_back({"open_model_license", [](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(setup::open_model_license(task_pool(), args.get<std::string>("id")));
                    return Answer::null();
                  }});
  // A license is picked by its group and its position in that group, so the caller passes no
  // address, unlike open_legal_link.
  rows.push_back({"open_download_license", [](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(setup::open_download_license(task_pool(), args.get<std::string>("group"),
                                                                    args.get<std::uint64_t>("index")));
                    return Answer::null();
                  }});
  return rows;
}

}  // namespace vx::commands
