/*
 * Connects the automatic title loop to the Runtime. start_title_loop registers the listener and
 * submits one pool task; for a pass, that task borrows the Runtime, builds the text services and a
 * RuntimeTitleHost, and hands both to run_automatic_title_pass. The host offers a full snapshot or
 * a non-waiting hold on the dictation and recording sections, and passes publications and reports
 * on.
 */
#include "app/title_loop.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "app/app_state_listener.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "common/task_pool.hpp"
#include "common/unicode.hpp"
#include "models/busy_work.hpp"
#include "store/diagnostics.hpp"

namespace vx::app {

namespace {

class RuntimeTitleHost final : public meetings::TitleHost {
 public:
  RuntimeTitleHost(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events)
      : runtime_(std::move(runtime)), events_(std::move(events)) {}

  Result<meetings::TitleSnapshot> snapshot() override {
    VX_ASSIGN_OR_RETURN(const AppSnapshot app, build_app_snapshot(*runtime_));
    meetings::TitleSnapshot snapshot;
    snapshot.notes_model = app.settings.notesModel;
    snapshot.text_acceleration = app.settings.textAcceleration;
    snapshot.auto_meeting_titles = app.settings.autoMeetingTitles;
    // Acceptance needs both a nonzero version and a time that is not blank: version 1 with a time
    // of just spaces counts as not accepted. The optional is tested before it is dereferenced.
    snapshot.terms_accepted = app.settings.termsAcceptedVersion != 0 && app.settings.termsAcceptedAt &&
                              !text::trim(*app.settings.termsAcceptedAt).empty();
    snapshot.dictation_state = std::string(to_text(app.state));
    snapshot.meeting_recording = app.meetingRecording;
    for (const Model& model : app.models) {
      if (model.kind == ModelKind::Cleanup && model.ready) snapshot.ready_cleanup_models.push_back(model.id);
    }
    return snapshot;
  }

  std::optional<meetings::HeldTitleState> try_hold() override {
    // The application's lock order; none of the three is waited for.
    auto dictation = runtime_->dictation_control.try_lock();
    // Two layers are tested, the attempt and the result inside it. On an early return the guards'
    // destructors release what was already taken.
    if (!dictation || !*dictation) return std::nullopt;
    auto recording = runtime_->active_recording.try_lock();
    if (!recording || !*recording) return std::nullopt;
    meetings::HeldTitleState held;
    {
      // The main section is held just while these values are copied, whereas the other two guards
      // leave this method inside `held`.
      auto main = runtime_->main.try_lock();
      if (!main || !*main) return std::nullopt;
      const AppSnapshot& live = ***main;
      held.dictation_state = std::string(to_text(live.state));
      held.auto_meeting_titles = live.settings.autoMeetingTitles;
      held.notes_model = live.settings.notesModel;
      held.text_acceleration = live.settings.textAcceleration;
      // Either sign counts: the flag in the live record or a non-null active recording, as the two
      // are kept under different locks.
      held.recording = live.meetingRecording || static_cast<bool>(***recording);
    }
    // Read before the guard is moved away below.
    held.dictation_job = (**dictation)->active;
    // Members are destroyed in reverse order, so the recording section is released before the
    // dictation one, the opposite of how they were taken. That happens when the last shared owner
    // of the pair is gone.
    struct Sections {
      Guarded<dictation::DictationControl>::Guard dictation;
      Guarded<std::shared_ptr<meetings::ActiveRecording>>::Guard recording;
    };
    held.held = std::make_shared<Sections>(Sections{std::move(**dictation), std::move(**recording)});
    return held;
  }

  std::optional<std::string> restart_blocker() override { return models::restart_blocker(); }
  void publish() override { publish_app_state(*runtime_, *events_); }
  void report(std::string_view line, std::string_view event, std::string_view model) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    if (!event.empty()) store::record_recognition_event(event, model, static_cast<std::uint32_t>(::getpid()));
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventBus> events_;
};

}  // namespace

std::shared_ptr<meetings::TitleHost> make_title_host(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events) {
  return std::make_shared<RuntimeTitleHost>(std::move(runtime), std::move(events));
}

Result<> start_title_loop(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events) {
  const std::shared_ptr<meetings::TitleContext> titles = runtime->meetings().titles;
  register_title_listener(*events, titles);
  std::weak_ptr<Runtime> weak = runtime;
  return task_pool().submit("automatic titles", [weak, events, titles](std::stop_token stop) {
    meetings::run_automatic_title_loop(stop, titles, [&](meetings::TitleLoopState state)
                                                         -> std::optional<meetings::TitlePassResult> {
      // The strong pointer lasts for this pass and is declared first, so it outlives the services
      // and the host that use the Runtime.
      const std::shared_ptr<Runtime> held = weak.lock();
      if (!held) return std::nullopt;
      const meetings::MeetingTextServices services(held->meetings(), held->models_dir(),
                                                   [&] { publish_app_state(*held, *events); });
      RuntimeTitleHost host(held, events);
      return meetings::run_automatic_title_pass(services, host, std::move(state));
    });
  });
}

}  // namespace vx::app
