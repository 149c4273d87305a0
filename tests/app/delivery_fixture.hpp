/*
 * Runs a text delivery against a Runtime in a temporary data directory and records what it asks of
 * the application. A test calls create() first, since the other methods use the runtime it stores,
 * then hands a request() to deliver(). The outcome is read from two places: the runtime's own
 * slots, under their locks, and the shared HookLog filled by the hooks.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/delivery.hpp"
#include "app/runtime.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::app::test_support {

// What a delivery asked of the rest of the application.
struct HookLog {
  int publishes = 0;
  std::vector<std::string> errors;
  int copy_available = 0;
  std::vector<std::string> notices;
  int sessions_ended = 0;
  int cursor_closes = 0;
  int cues = 0;
};

// Each hook holds its own reference to the log, so the log outlives any copy of the hooks. The
// views are stored as strings because their text need not last beyond the call.
inline DeliveryHooks recording_hooks(const std::shared_ptr<HookLog>& log) {
  DeliveryHooks hooks;
  hooks.mark_copy_available = [log](AppSnapshot&) { ++log->copy_available; };
  hooks.set_delivery_notice = [log](AppSnapshot&, std::string_view notice) { log->notices.emplace_back(notice); };
  hooks.end_session = [log](AppSnapshot&) { ++log->sessions_ended; };
  hooks.publish_error = [log](std::string_view error) { log->errors.emplace_back(error); };
  hooks.publish_app_state = [log] { ++log->publishes; };
  hooks.schedule_cursor_window_close = [log] { ++log->cursor_closes; };
  hooks.play_complete_cue = [log] { ++log->cues; };
  return hooks;
}

// A Runtime over a data directory of the test's own, with the hooks recorded.
class DeliveryRuntime {
 public:
  DeliveryRuntime()
      : data_env_("VOXTANE_DATA_DIR", (temp_ / "data").string()),
        former_env_("BRINDLECOURT_DATA_DIR", std::nullopt),
        models_env_("VOXTANE_MODELS", std::nullopt),
        config_env_("XDG_CONFIG_HOME", (temp_ / "config").string()),
        share_env_("XDG_DATA_HOME", (temp_ / "share").string()),
        home_env_("HOME", (temp_ / "home").string()) {}

  // Creates the Runtime with an active session 7 that is being delivered.
  std::string create() {
    auto created = create_runtime();
    // An empty return means success; on failure the error text comes back and runtime stays null.
    if (!created) return created.error();
    runtime = std::move(*created);
    if (auto control = lock_runtime(runtime->dictation_control)) {
      (*control)->active = true;
      (*control)->session_id = 7;
      (*control)->delivering = true;
    }
    // Gives the action id a value, so that a test can see a completed delivery clear it.
    if (auto main = lock_runtime(runtime->main)) (*main)->pendingActionId = 3;
    return {};
  }

  DeliveryRequest request(std::string text) const {
    DeliveryRequest request;
    request.text = std::move(text);
    request.auto_paste = true;
    request.cleanup_policy_version = "v3";
    request.cleanup_policy_hash = "abc123";
    request.recognition_warnings = {"w1", "w2"};
    request.session = 7;
    return request;
  }

  // The hooks are new for each call but the log is not, so counts add up over several deliveries.
  void deliver(DeliveryRequest request, DeliveryTiming timing = {}) {
    deliver_dictation_text(runtime, std::move(request), recording_hooks(log), timing);
  }

  std::string record() {
    auto slot = lock_runtime(runtime->last_delivery);
    // A failed lock and a missing record both read as an empty string.
    return slot && (*slot)->has_value() ? ***slot : std::string();
  }
  std::string copy_text() {
    auto slot = lock_runtime(runtime->last_copy_text);
    return slot ? **slot : std::string();
  }
  bool session_active() {
    auto control = lock_runtime(runtime->dictation_control);
    return control && (*control)->active;
  }

  test::TempDir temp_;
  // These must stay below temp_, whose path their initialisers use. Members are destroyed in
  // reverse, so the runtime reference is dropped before them.
  test::ScopedEnv data_env_, former_env_, models_env_, config_env_, share_env_, home_env_;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<HookLog> log = std::make_shared<HookLog>();
};

}  // namespace vx::app::test_support
