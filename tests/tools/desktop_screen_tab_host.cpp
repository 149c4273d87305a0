// The screen tab in a real shell for the desktop tests, over a real Runtime in VOXTANE_DATA_DIR
// (diagnostics in its "diagnostics" folder). Orders come line by line on standard input, from
// their own thread as the application's blocking tasks call in, and are answered on standard
// output with "done ORDER" or "error ORDER: TEXT".
//
// Orders: "show" (collapsed, pinned), "expand" (expanded, pinned), "hide", "busy" and "idle"
// (the dictation state, then the overlay refresh), "state" (answers "state revealed=0|1
// extent=E full=F x=X y=Y"), "flags" (answers "flags visible=0|1 expanded=0|1 temporary=0|1"),
// "exit", "temporary" (marks the tab's showing temporary, as the edge watcher does), "set JSON"
// (the set_screen_tab command with those arguments, read as the pages' are; answers "done set"
// or "error set: TEXT"), "focus" (answers "focus WINDOW" with the X window that has the keyboard
// focus, in decimal). The tab's page may call "drag_screen_tab".

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/screen_tab_commands.hpp"
#include "commands/arguments.hpp"
#include "commands/command_table.hpp"
#include "commands/screen_tab.hpp"
#include "platform/x11_focus.hpp"
#include "app/runtime.hpp"
#include "app/screen_tab.hpp"
#include "desktop/shell.hpp"
#include "store/diagnostics.hpp"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string state_line(vx::app::ScreenTab& tab) {
  auto state = tab.state();
  if (!state) return "state error " + state.error();
  std::ostringstream out;
  out << "state revealed=" << (state->revealed ? 1 : 0) << " extent=" << state->current_extent
      << " full=" << state->full_extent;
  if (state->placement) out << " x=" << state->placement->x << " y=" << state->placement->y;
  return out.str();
}

}  // namespace

int main() {
  using namespace vx::desktop;
  const char* data_dir = std::getenv("VOXTANE_DATA_DIR");
  if (data_dir == nullptr) {
    say("error setup: VOXTANE_DATA_DIR is not set");
    return 1;
  }
  const std::filesystem::path diagnostics = std::filesystem::path(data_dir) / "diagnostics";
  std::filesystem::create_directories(diagnostics);
  vx::store::configure_recognition_log(diagnostics);

  vx::app::prepare_screen_tab_rendering();
  auto created = Shell::create(ShellConfig{});
  if (!created) {
    say("error shell: " + created.error());
    return 1;
  }
  Shell& shell = **created;
  auto runtime = vx::app::create_runtime();
  if (!runtime) {
    say("error runtime: " + runtime.error());
    return 1;
  }
  auto events = std::make_shared<vx::app::EventBus>();
  events->attach_web_views([&shell](std::string_view event, std::string_view payload) { return shell.emit(event, payload); });
  auto tab = std::make_shared<vx::app::ScreenTab>(vx::app::screen_tab_shell(shell), *runtime, events);

  shell.set_command_handler([tab](Invocation& call) {
    if (call.command != "drag_screen_tab") return false;
    say("command drag_screen_tab " + call.window_label);
    std::thread([tab, label = call.window_label, responder = call.responder] {
      auto dragged = tab->drag_screen_tab(label);
      say(dragged ? "dragged" : "drag-failed " + dragged.error());
      if (dragged) {
        responder.resolve("null");
      } else {
        responder.reject(dragged.error());
      }
    }).detach();
    return true;
  });
  shell.set_run_event_handler([](const RunEvent& event) {
    return event.kind == RunEventKind::exit_requested && !event.code.has_value();
  });
  // The start-up's refresh: the launch state hides the tab and starts the edge watcher.
  if (auto refreshed = tab->refresh_overlay_window(); !refreshed) say("error refresh: " + refreshed.error());
  say("ready");

  vx::app::ScreenTabCommandParts parts;
  parts.tab = tab;
  auto commands = vx::app::screen_tab_command_host(*runtime, events, std::move(parts));
  auto rows = vx::commands::RowTable::create(vx::commands::screen_tab_rows(commands));
  if (!rows) {
    say("error rows: " + rows.error());
    return 1;
  }
  std::thread([&shell, tab, rt = *runtime, rows = std::move(*rows)] {
    std::string order;
    while (std::getline(std::cin, order)) {
      vx::Result<> outcome;
      auto shown = [&](bool visible, bool expanded) -> vx::Result<> {
        auto snapshot = tab->show_screen_tab(visible, expanded, false, true);
        if (!snapshot) return vx::fail(snapshot.error());
        return {};
      };
      if (order == "show") {
        outcome = shown(true, false);
      } else if (order == "expand") {
        outcome = shown(true, true);
      } else if (order == "hide") {
        outcome = shown(false, false);
      } else if (order == "busy" || order == "idle") {
        if (auto main = rt->main.lock()) {
          (*main)->state = order == "busy" ? vx::app::DictationState::Listening : vx::app::DictationState::Idle;
        }
        outcome = tab->refresh_overlay_window();
      } else if (order == "state") {
        say(state_line(*tab));
      } else if (order == "flags") {
        auto main = rt->main.lock();
        if (main) {
          say(std::string("flags visible=") + ((*main)->tabVisible ? "1" : "0") + " expanded=" +
              ((*main)->tabExpanded ? "1" : "0") + " temporary=" + ((*main)->tabTemporary ? "1" : "0"));
        }
      } else if (order.starts_with("set ")) {
        const vx::commands::CommandEntry* entry = vx::commands::find_frontend_command("set_screen_tab");
        auto payload = vx::json::parse_strict(order.substr(4));
        if (!payload) {
          outcome = vx::fail(payload.error().describe());
        } else if (auto args = vx::commands::read_arguments(vx::commands::Channel::page, "set_screen_tab",
                                                             entry->arguments(), *payload);
                   !args) {
          outcome = vx::fail(args.error());
        } else if (auto answer = vx::commands::run_body(rows.find("set_screen_tab"), *args, {}); !answer) {
          outcome = vx::fail(answer.error());
        }
        order = "set";
      } else if (order == "temporary") {
        if (auto main = rt->main.lock()) (*main)->tabTemporary = true;
      } else if (order == "focus") {
        auto reading = vx::platform::read_x11_focus();
        say("focus " + std::to_string(reading ? reading->focus : 0));
      } else if (order == "exit") {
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
