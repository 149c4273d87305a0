/*
 * Builds the rows for the application shell: reading the state, saving settings, showing a page,
 * dragging the screen tab and quitting. Each row exists only when the body behind it was supplied,
 * and it forwards arguments or the caller's window label to that body.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/row_sets.hpp"
#include "store/diagnostics.hpp"

namespace vx::commands {

std::vector<Row> shell_rows(ShellBodies bodies) {
  std::vector<Row> rows;
  if (bodies.snapshot) {
    rows.push_back({"get_state", [snapshot = bodies.snapshot](const Arguments&, const Caller&) { return snapshot(); }});
  }
  // Prefers the refreshing snapshot and falls back to the plain one. With only `snapshot` set,
  // get_state and get_snapshot answer alike; with only `refreshed_snapshot` set, get_state is
  // absent.
  if (auto snapshot = bodies.refreshed_snapshot ? bodies.refreshed_snapshot : bodies.snapshot) {
    rows.push_back({"get_snapshot", [snapshot](const Arguments&, const Caller&) { return snapshot(); }});
  }
  if (bodies.save_settings) {
    rows.push_back({"save_settings", [save = std::move(bodies.save_settings)](const Arguments& args, const Caller&) {
                      // Expects the complete record, which the save puts in place of the old one.
                      return save(args.get<store::Settings>("settings"));
                    }});
  }
  if (bodies.show_page) {
    rows.push_back({"show_page", [show = std::move(bodies.show_page)](const Arguments& args, const Caller&) -> Result<Answer> {
                      VX_RETURN_IF_ERROR(show(args.get<std::string>("page")));
                      return Answer::null();
                    }});
  }
  if (bodies.drag_screen_tab) {
    rows.push_back({"drag_screen_tab", [drag = std::move(bodies.drag_screen_tab)](const Arguments&,
                                                                                 const Caller& caller) -> Result<Answer> {
                      VX_RETURN_IF_ERROR(drag(caller.window_label));
                      return Answer::null();
                    }});
  }
  if (bodies.start_quit) {
    rows.push_back({"quit_app", [quit = std::move(bodies.start_quit), pid = bodies.pid](const Arguments&,
                                                                                       const Caller&) -> Result<Answer> {
                      // Recorded before quit() so that the event is noted before shutdown begins.
                      // The reply is built afterwards, so quit() has to return for the caller to
                      // receive it.
                      store::record_recognition_event(kQuitRequestedEvent, "", pid);
                      quit();
                      json::Value answer = json::Value::object();
                      answer["quitting"] = true;
                      return Answer(std::move(answer));
                    }});
  }
  return rows;
}

}  // namespace vx::commands
