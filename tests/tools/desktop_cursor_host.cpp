// The dictation status window in a real shell for the desktop tests: a window that covers
// nearly all of the test's 1280x800 screen stands beneath it (one exactly as large would be
// taken for a full-screen window and put above everything), orders come line by line on
// standard input (from their own thread, as the dictation threads call in), and every
// order is answered on standard output with "done ORDER" or "error ORDER: TEXT".
//
// Orders: "create", "destroy", "close" (the close after a delivery), "deliver TEXT" (a
// delivery of the dictation session 7 with the application's hooks and automatic paste off,
// reported as "record=LINE" and "state=STATE canCopyLast=BOOL session=ID|none"), "exit".

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/cursor_window.hpp"
#include "app/delivery.hpp"
#include "app/events.hpp"
#include "app/runtime.hpp"
#include "desktop/shell.hpp"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The Runtime over the data directory the test names in VOXTANE_DATA_DIR, made at the first delivery.
vx::Result<> deliver(std::string text, const std::shared_ptr<const vx::app::CursorWindowShell>& ops) {
  using namespace vx::app;
  static std::shared_ptr<Runtime> runtime;
  static EventBus bus;
  if (!runtime) {
    VX_ASSIGN_OR_RETURN(runtime, create_runtime());
  }
  if (auto control = lock_runtime(runtime->dictation_control)) {
    (*control)->active = true;
    (*control)->session_id = 7;
    (*control)->delivering = true;
  }
  if (auto live = lock_runtime(runtime->main)) {
    (*live)->state = DictationState::Cleaning;
    (*live)->sessionId = 7;
  }
  DeliveryRequest request;
  request.text = std::move(text);
  request.session = 7;
  deliver_dictation_text(runtime, std::move(request), application_delivery_hooks(runtime, bus, ops, {}));
  if (auto slot = lock_runtime(runtime->last_delivery)) say("record=" + (*slot)->value_or(""));
  if (auto live = lock_runtime(runtime->main)) {
    say("state=" + std::string(to_text((*live)->state)) + " canCopyLast=" + ((*live)->canCopyLast ? "true" : "false") +
        " session=" + ((*live)->sessionId ? std::to_string(*(*live)->sessionId) : "none"));
  }
  return {};
}

}  // namespace

int main() {
  using namespace vx::desktop;
  auto created = Shell::create(ShellConfig{});
  if (!created) {
    say("error shell: " + created.error());
    return 1;
  }
  Shell& shell = **created;
  shell.set_command_handler([](Invocation&) { return false; });
  shell.set_run_event_handler([](const RunEvent& event) {
    return event.kind == RunEventKind::exit_requested && !event.code.has_value();
  });

  WindowSpec beneath;
  beneath.label = "main";
  beneath.title = "Voxtane beneath";
  beneath.inner_size = {1280, 799};
  beneath.position = Position{0, 0};
  beneath.decorations = false;
  if (auto built = shell.build_window(beneath); !built) {
    say("error window: " + built.error());
    return 1;
  }
  auto ops = vx::app::cursor_window_shell(shell);
  say("ready");

  std::thread([&shell, ops] {
    std::string order;
    while (std::getline(std::cin, order)) {
      vx::Result<> outcome;
      if (order == "create") {
        outcome = vx::app::create_cursor_window(ops);
      } else if (order == "destroy") {
        vx::app::destroy_cursor_window(*ops);
      } else if (order == "close") {
        vx::app::schedule_cursor_window_close(ops);
      } else if (order.starts_with("deliver ")) {
        outcome = deliver(order.substr(8), ops);
      } else if (order == "exit") {
        vx::app::destroy_cursor_window(*ops);
        shell.request_exit(0);
      } else {
        outcome = vx::fail("unknown order");
      }
      say(outcome ? "done " + order : "error " + order + ": " + outcome.error());
    }
  }).detach();

  int code = shell.run();
  std::fflush(stdout);
  // The order thread may still sit in a read of standard input.
  std::_Exit(code);
}
