/*
 * Reduces a published application snapshot to the small digest that automatic meeting titles
 * depend on. The payload is parsed strictly, its four fields are read in turn, and the first error
 * ends the reading. The handler cancels the automatic title when titles are off or the application
 * is busy, then compares the new digest with the stored one under the context's lock, so that
 * repeated snapshots do not wake the loop.
 */
#include "app/app_state_listener.hpp"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/snapshot.hpp"

namespace vx::app {

using meetings::TitleContext;
using meetings::TitleDigest;

namespace {

// When the payload is an array the position decides the field, so reordering these keys would
// change what is read from where.
constexpr std::array<std::string_view, 4> kTitleStateKeys = {"state", "meetingRecording", "settings", "models"};

}  // namespace

Result<TitleDigest> read_title_digest(std::string_view payload_json) {
  auto parsed = json::parse_strict(payload_json);
  if (!parsed) return fail(parsed.error().describe());
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader,
                      json::RecordReader::open(*parsed, "struct TitleState", kTitleStateKeys));
  VX_ASSIGN_OR_RETURN(const json::Value* state_value, reader.require("state"));
  VX_ASSIGN_OR_RETURN(const DictationState state, read_dictation_state(*state_value, "state"));
  VX_ASSIGN_OR_RETURN(const json::Value* recording_value, reader.require("meetingRecording"));
  VX_ASSIGN_OR_RETURN(const bool meeting_recording, json::to_bool(*recording_value, "meetingRecording"));
  VX_ASSIGN_OR_RETURN(const json::Value* settings_value, reader.require("settings"));
  VX_ASSIGN_OR_RETURN(store::Settings settings, store::deserialize_settings(*settings_value));
  VX_ASSIGN_OR_RETURN(const json::Value* models_value, reader.require("models"));
  if (!models_value->is_array()) return fail("invalid type for `models`, expected a sequence");

  TitleDigest digest;
  for (const json::Value& entry : *models_value) {
    VX_ASSIGN_OR_RETURN(const Model model, read_model(entry));
    // Cleanup models that are not ready are left out, so one becoming ready changes the digest and
    // wakes the loop.
    if (model.kind == ModelKind::Cleanup && model.ready) digest.cleanupModelIds.push_back(model.id);
  }
  digest.notesModel = std::move(settings.notesModel);
  digest.autoMeetingTitles = settings.autoMeetingTitles;
  // An error state counts as idle: Error without a recording gives true, Idle during a recording
  // gives false.
  digest.idle = (state == DictationState::Idle || state == DictationState::Error) && !meeting_recording;
  digest.textAcceleration = settings.textAcceleration;
  return digest;
}

void handle_app_state_event(TitleContext& context, std::string_view payload_json) {
  auto digest = read_title_digest(payload_json);
  if (!digest) return;
  // Titling must not compete with the user's own work, whether or not anything else changed.
  if (!(digest->autoMeetingTitles && digest->idle)) meetings::cancel_automatic_title(context);
  auto slot = context.digest.lock();
  if (!slot) return;
  if (**slot == *digest) return;
  **slot = std::move(*digest);
  context.wake.wake();
}

void register_title_listener(EventBus& app, std::shared_ptr<TitleContext> context) {
  // The exchange tests and sets the flag in one step, so of two concurrent calls just one
  // registers.
  if (context->listener_registered.exchange(true)) return;
  app.listen(std::string(kAppStateEvent),
             [context](std::string_view payload_json) { handle_app_state_event(*context, payload_json); });
  context->wake.wake();
}

}  // namespace vx::app
