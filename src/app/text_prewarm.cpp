/*
 * Starts loading models ahead of use once a snapshot shows accepted terms and setup is done;
 * otherwise, or when no snapshot can be built, it returns quietly.
 */
#include "app/text_prewarm.hpp"

#include <string>

#include "app/onboarding_host.hpp"
#include "app/snapshot.hpp"
#include "cleanup/text_engine.hpp"
#include "dictation/engine.hpp"

namespace vx::app {

void run_setup_prewarm(Runtime& runtime) {
  auto snapshot = build_app_snapshot(runtime);
  if (!snapshot) return;
  const store::Settings& settings = snapshot->settings;
  if (!store::terms_accepted(settings) || setup_needed(runtime)) return;
  dictation::DictationEngine& dictation = runtime.dictation_engine();
  cleanup::PrewarmInputs inputs;
  inputs.settings = settings;
  inputs.models_root = runtime.models_dir();
  inputs.recognition_shutting_down = dictation.shutting_down.load();
  // The result of the send is dropped, as a missed prewarm must not fail start-up.
  inputs.prewarm_speech = [&dictation](const std::string& model) {
    (void)dictation.jobs.send(dictation::RecognitionCommand{dictation::recognition_command::Prewarm{model}});
  };
  cleanup::prewarm_local_models(cleanup::local_text_engine(), inputs);
}

}  // namespace vx::app
