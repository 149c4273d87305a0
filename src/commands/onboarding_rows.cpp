/*
 * Builds the commands behind onboarding: the microphone check, setup downloads, the setup profile
 * and system permissions. The handlers share one immutable copy of the bodies. Parts of it that a
 * row cannot do without are tested while the list is built, so a missing part leaves the row out;
 * the hardware and permission rows are added whatever is given. Finishing onboarding and applying
 * or confirming a profile end with a fresh snapshot, taken only after the change succeeded.
 */
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "platform/search_path.hpp"
#include "setup/download_consent.hpp"
#include "setup/hardware_profile.hpp"
#include "setup/onboarding.hpp"
#include "setup/onboarding_microphone.hpp"
#include "setup/permissions.hpp"
#include "setup/profile_apply.hpp"
#include "setup/progress.hpp"
#include "setup/queued_downloads.hpp"
#include "setup/setup_choices.hpp"

namespace vx::commands {

namespace {

Answer status_answer(const setup::PermissionStatus& status) { return Answer(setup::permission_status_value(status)); }

}  // namespace

// Passes an id through three gates before the queue is touched: it must be on offer, the terms
// must be accepted and its licences acknowledged. A refusal at one of them queues and installs
// nothing.
Result<Answer> queue_onboarding_download(const OnboardingBodies& bodies, std::string_view id) {
  VX_ASSIGN_OR_RETURN(store::Settings settings, bodies.models.settings());
  // The offer depends on the current settings. An id passes if it is in either list, so a kept
  // optional download is accepted even when this list lacks it.
  const std::vector<std::string> offered = setup::setup_download_ids(settings);
  // The kept optional downloads are offered whatever the profile.
  if (std::find(setup::kKeptOptionalDownloads.begin(), setup::kKeptOptionalDownloads.end(), id) ==
          setup::kKeptOptionalDownloads.end() &&
      std::find(offered.begin(), offered.end(), id) == offered.end()) {
    return fail("This download cannot be queued from setup.");
  }
  // The terms are judged on a second read of the settings, not on the one that produced the offer.
  VX_ASSIGN_OR_RETURN(store::Settings fresh, bodies.models.settings());
  VX_RETURN_IF_ERROR(store::require_terms(fresh));
  const setup::ConsentContext consent{bodies.models.models_dir, bodies.models.settings};
  const std::vector<std::string> ids = {std::string(id)};
  VX_RETURN_IF_ERROR(setup::ensure_download_licenses_acknowledged(consent, ids));
  // The flag decides who installs. True means the id waits in the queue, whose task is started
  // next; false means the call at the end begins the install itself.
  VX_ASSIGN_OR_RETURN(const bool queued, setup::enqueue_setup_download(bodies.models.data_dir, id));
  if (queued && bodies.queued_downloads) setup::start_queued_setup_downloads(bodies.queued_downloads);
  // Called in both cases because it also builds the library answer; for a queued id that is all it
  // adds to reading the state.
  return onboarding_model_install(bodies.models, id, queued);
}

std::vector<Row> onboarding_rows(OnboardingBodies given) {
  std::vector<Row> rows;
  // Takes over the argument, so from here on the code must use bodies and not given.
  const auto bodies = std::make_shared<const OnboardingBodies>(std::move(given));
  if (bodies->microphone) {
    rows.push_back({"onboarding_microphone", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const setup::MicrophoneCheckLevel level,
                                          setup::run_microphone_check(*bodies->microphone, args.get<std::string>("action")));
                      return Answer(setup::microphone_check_level_value(level));
                    }});
  }
  // The handler calls this settings function without testing it, so the row depends on it.
  if (bodies->models.settings) {
    rows.push_back({"queue_onboarding_download", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      return queue_onboarding_download(*bodies, args.get<std::string>("id"));
                    }});
  }
  if (bodies->onboarding) {
    rows.push_back({"begin_onboarding", [bodies](const Arguments&, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const bool show, setup::begin_onboarding(*bodies->onboarding));
                      // Answers with a bare boolean and not with a snapshot.
                      return Answer(json::Value(show));
                    }});
    rows.push_back(null_row("complete_setup", [bodies] { return setup::complete_setup(*bodies->onboarding); }));
    // Only finishing needs the snapshot; the two rows above work without one.
    if (bodies->snapshot) {
      rows.push_back({"finish_onboarding", [bodies](const Arguments&, const Caller&) -> Result<Answer> {
                        // A failure returns here, so a snapshot is sent only once onboarding has
                        // finished.
                        VX_RETURN_IF_ERROR(setup::finish_onboarding(*bodies->onboarding));
                        return bodies->snapshot();
                      }});
    }
  }
  // Both channels run it on the pool already: it may start nvidia-smi and llama-server.
  rows.push_back({"get_hardware_profile", [bodies](const Arguments&, const Caller&) -> Result<Answer> {
                    return Answer(setup::hardware_profile_value(setup::build_hardware_profile(bodies->models.models_dir)));
                  }});
  // Both parts are required because the handler changes the profile through one and answers
  // through the other.
  if (bodies->profile_apply && bodies->snapshot) {
    rows.push_back({"apply_setup_profile", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      VX_RETURN_IF_ERROR(
                          setup::apply_setup_profile(*bodies->profile_apply, args.get<store::SetupProfile>("profile")));
                      return bodies->snapshot();
                    }});
  }
  if (bodies->profile_confirm && bodies->snapshot) {
    rows.push_back({"confirm_onboarding_profile", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                      // The list may be left out, which is treated like an empty one: nothing is
                      // skipped.
                      const auto skip = args.get<std::optional<std::vector<std::string>>>("skip");
                      VX_RETURN_IF_ERROR(setup::confirm_onboarding_profile(
                          *bodies->profile_confirm, args.get<store::SetupProfile>("profile"),
                          skip.value_or(std::vector<std::string>())));
                      // Comes after the confirmation, so a failed one does not start the queue.
                      // Without a queue object the profile is still confirmed.
                      if (bodies->queued_downloads) setup::start_queued_setup_downloads(bodies->queued_downloads);
                      return bodies->snapshot();
                    }});
  }
  rows.push_back({"permission_status", [](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const setup::PermissionStatus status,
                                        setup::permission_status(args.get<std::string>("kind")));
                    return status_answer(status);
                  }});
  rows.push_back({"permission_assistant", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                    // Without a listener this reports success, so the missing event is not taken
                    // for an error. It refers to the captured bodies and is meant for this call
                    // alone.
                    const auto emit = [&bodies](const setup::PermissionStatus& status) -> Result<> {
                      return bodies->emit_permission_status ? bodies->emit_permission_status(status) : Result<>{};
                    };
                    VX_ASSIGN_OR_RETURN(const setup::PermissionStatus status,
                                        setup::permission_assistant(args.get<std::string>("kind"),
                                                                    args.get<std::string>("action"), emit));
                    // The final status is the command's answer, apart from those sent through emit
                    // on the way.
                    return status_answer(status);
                  }});
  // Answers null, so a caller that wants the status after the reset has to ask permission_status.
  rows.push_back({"permission_reset", [](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(setup::permission_reset(args.get<std::string>("kind")));
                    return Answer::null();
                  }});
  rows.push_back({"open_permission_settings", [bodies](const Arguments& args, const Caller&) -> Result<Answer> {
                    // Worked out on each command, with the inherited search path as the fallback
                    // when no function was given.
                    const std::string search =
                        bodies->search_path ? bodies->search_path() : platform::inherited_search_path();
                    VX_RETURN_IF_ERROR(setup::open_permission_settings(args.get<std::string>("kind"), search));
                    return Answer::null();
                  }});
  rows.push_back(null_row("onboarding_paste_permission", [] { return Result<>{}; }));
  return rows;
}

}  // namespace vx::commands
