#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Every task builds its result as a JSON value.
#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "commands/arguments.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// The tasks of meeting_task_probe. Each task lives in a file of its own in this folder (named after
// its command) and registers itself with one line:
//
//   const vx::probe::ProbeTaskRegistration kImportMedia{"import_media", run_import_media};
//
// so that tasks are added without touching a shared table. The command name is the console's:
// the probe reads the task's JSON with the console's argument rules for that command.
namespace vx::probe {

// What a task runs against: the Runtime over the probe's data folder and an event bus with no
// web views, whose publication goes nowhere visible but runs the real path.
struct ProbeContext {
  std::shared_ptr<app::Runtime> runtime;
  std::shared_ptr<app::EventBus> events;

  void publish() const { app::publish_app_state(*runtime, *events); }
};

// The real work of the command, as its row will call it; the value is the command's result.
using ProbeTaskBody = std::function<Result<json::Value>(const ProbeContext& context, const commands::Arguments& arguments)>;

struct ProbeTaskRegistration {
  ProbeTaskRegistration(std::string_view command, ProbeTaskBody body);
};

// The task registered for the command, or nullptr.
const ProbeTaskBody* find_probe_task(std::string_view command);
// The registered commands, in byte order.
std::vector<std::string> probe_task_names();

}  // namespace vx::probe
