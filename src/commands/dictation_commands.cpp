#include "commands/dictation_commands.hpp"

#include <string>
#include <utility>

#include "dictation/engine.hpp"

namespace vx::commands {

namespace {

TaskPool& pool_of(const DictationCommandHost& host) { return host.pool != nullptr ? *host.pool : task_pool(); }

// Runs the blocking part on the pool and waits for it; a part that ended abnormally answers with
// the pool's description of that.
Result<Answer> on_pool(const DictationCommandHost& host, std::string name, std::function<Result<Answer>()> work) {
  std::optional<Result<Answer>> answer;
  VX_RETURN_IF_ERROR(pool_of(host).run_and_wait(std::move(name), [&](std::stop_token) { answer.emplace(work()); }));
  if (!answer) return fail("The dictation command ended without a result.");
  return std::move(*answer);
}

Result<Answer> start_for(const DictationCommandHost& host, std::optional<platform::FocusTarget> target,
                         dictation::GatePurpose purpose, std::string name) {
  const std::uint64_t observed = host.action_counter();
  return on_pool(host, std::move(name), [&host, target = std::move(target), observed, purpose]() -> Result<Answer> {
    VX_RETURN_IF_ERROR(dictation::start_dictation_session(*host.sessions, target, observed, purpose));
    return host.snapshot();
  });
}

}  // namespace

Result<Answer> start_dictation(const DictationCommandHost& host) {
  // The focus is read before anything is queued, so it names the window in front at arrival.
  std::optional<platform::FocusTarget> target = host.capture_focus_target ? host.capture_focus_target() : std::nullopt;
  return start_for(host, std::move(target), dictation::GatePurpose::Dictation, "start_dictation");
}

Result<Answer> test_microphone(const DictationCommandHost& host) {
  return start_for(host, std::nullopt, dictation::GatePurpose::MicrophoneTest, "test_microphone");
}

Result<Answer> stop_dictation(const DictationCommandHost& host) {
  VX_ASSIGN_OR_RETURN(const dictation::SessionIdentity ticket, host.next_action_id());
  return on_pool(host, "stop_dictation", [&host, ticket]() -> Result<Answer> {
    VX_RETURN_IF_ERROR(dictation::stop_dictation_session(*host.sessions, ticket));
    return host.snapshot();
  });
}

Result<Answer> stop_cleanup(const DictationCommandHost& host) {
  VX_ASSIGN_OR_RETURN(const dictation::SessionIdentity ticket, host.next_action_id());
  return on_pool(host, "stop_cleanup", [&host, ticket]() -> Result<Answer> {
    VX_RETURN_IF_ERROR(dictation::stop_dictation_cleanup(*host.sessions, ticket));
    return host.snapshot();
  });
}

Result<Answer> cancel_dictation(const DictationCommandHost& host) {
  VX_ASSIGN_OR_RETURN(const dictation::SessionIdentity ticket, host.next_action_id());
  return on_pool(host, "cancel_dictation", [&host, ticket] { return cancel_dictation_for(host, ticket); });
}

Result<Answer> cancel_dictation_for(const DictationCommandHost& host, const dictation::SessionIdentity& ticket) {
  {
    VX_ASSIGN_OR_RETURN(auto control, host.sessions->control().lock());
    // Another session than the ticket names is left alone, even while its text is being copied.
    const bool other_session = control->active && !control->matches(ticket);
    if (!other_session && control->delivering) return fail(std::string(kFinalTextBeingCopied));
    if (other_session || !control->active) {
      { auto released = std::move(control); }
      return host.snapshot();
    }
    // The shown state first: when its lock is unusable nothing has changed yet.
    VX_RETURN_IF_ERROR(host.reset_shown_dictation());
    control->active = false;
    control->focus_target.reset();
    control->app_identity.reset();
    control->activity.reset();
    dictation::cancel_dictation_engine(host.sessions->engine());
  }
  if (host.destroy_cursor_window) host.destroy_cursor_window();
  if (host.publish) host.publish();
  return host.snapshot();
}

}  // namespace vx::commands
