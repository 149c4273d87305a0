// The pages' real command dispatcher in a real shell, for the desktop tests: a Runtime and this
// run's crash bookkeeping on VOXTANE_DATA_DIR, the application's command rows, and one window
// showing a fixture page.
//
//   desktop_frontend_host --assets DIR --url PATH [--no-sandbox]
//
// Output lines: "ready", "report LABEL JSON" (the page's own "report" call), and for every answer
// of a command "answered NAME on-window-thread" or "answered NAME off-window-thread". It ends when
// its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/cli_rows.hpp"
#include "app/events.hpp"
#include "app/runtime.hpp"
#include "app/screen_tab.hpp"
#include "commands/dispatcher.hpp"
#include "common/task_pool.hpp"
#include "desktop/frontend.hpp"
#include "desktop/shell.hpp"
#include "reports/crash_reports.hpp"
#include "store/diagnostics.hpp"

namespace {

namespace fs = std::filesystem;

// Answers are reported from the window thread and from other threads, so writes to standard output
// need one lock shared by all of them.
std::mutex out_mutex;

// The newline is joined on before the single write, and the lock covers both write and flush, so
// two threads cannot mix their lines. The flush matters when output is a pipe, where stdio would
// otherwise hold lines back from a waiting reader.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Gives back 1 so that a setup step in main can report its error and end the process in one return
// statement.
int failed(const std::string& step, const std::string& why) {
  say("error " + step + ": " + why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx::desktop;
  fs::path assets_dir;
  WindowSpec window;
  window.label = "main";
  window.title = "Voxtane";
  ShellConfig config;
  config.console_messages_to_stdout = true;
  // An argument that matches no branch is passed over without an error, and so is "--assets" or
  // "--url" when no value follows it.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--assets" && i + 1 < argc) {
      assets_dir = argv[++i];
    } else if (arg == "--url" && i + 1 < argc) {
      window.url = argv[++i];
    } else if (arg == "--no-sandbox") {
      config.web_process_sandbox = false;
    }
  }
  const char* data_dir = std::getenv("VOXTANE_DATA_DIR");
  if (data_dir == nullptr) return failed("setup", "VOXTANE_DATA_DIR is not set");
  const fs::path diagnostics = fs::path(data_dir) / "diagnostics";
  fs::create_directories(diagnostics);
  vx::store::configure_recognition_log(diagnostics);

  // Shared with the asset callback, which hands out views into these strings. The map must not
  // change once the loop below has filled it, or those views could dangle. std::less<> lets find
  // take a string_view without building a string.
  auto files = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  if (!assets_dir.empty()) {
    // Keys are paths relative to the folder: with "--assets /t/pages", the file /t/pages/js/a.js
    // is stored as "js/a.js".
    for (const auto& entry : fs::recursive_directory_iterator(assets_dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      (*files)[fs::relative(entry.path(), assets_dir).string()] = bytes.str();
    }
  }
  // A fixture file wins over a built-in document of the same path. Without "--assets" the map is
  // empty and each request falls through to frontend_document.
  config.assets = [files](std::string_view path) -> std::optional<std::string_view> {
    if (auto it = files->find(path); it != files->end()) return std::string_view(it->second);
    return frontend_document(path);
  };

  auto crash = vx::reports::init_crash_reports(data_dir, [](std::string_view, std::optional<std::string>) {});
  if (!crash) return failed("crash reports", crash.error());
  vx::app::prepare_screen_tab_rendering();
  auto created = Shell::create(std::move(config));
  if (!created) return failed("shell", created.error());
  std::shared_ptr<Shell> shell = std::move(*created);
  auto runtime = vx::app::create_runtime();
  if (!runtime) return failed("runtime", runtime.error());
  auto events = std::make_shared<vx::app::EventBus>();
  events->attach_web_views([shell](std::string_view event, std::string_view payload) { return shell->emit(event, payload); });
  auto tab = std::make_shared<vx::app::ScreenTab>(vx::app::screen_tab_shell(shell), *runtime, events);

  vx::app::DesktopCommands commands;
  commands.runtime = *runtime;
  commands.events = events;
  commands.crash_reports = *crash;
  // Event payloads are JSON text, so the page name goes through dump: settings is sent as
  // "settings", with its quotes.
  commands.show_page = [shell](const std::string& page) { return shell->emit("navigate-page", nlohmann::json(page).dump()); };
  commands.drag_screen_tab = [tab](std::string_view calling_window) { return tab->drag_screen_tab(calling_window); };
  auto rows = vx::app::desktop_command_rows(std::move(commands));
  if (!rows) return failed("rows", rows.error());
  auto pages = std::make_shared<const vx::commands::FrontendDispatcher>(std::move(*rows), vx::task_pool());

  // Taken on the thread that later calls shell->run(), which makes it the reference for the on/off
  // distinction in the output.
  const std::thread::id window_thread = std::this_thread::get_id();
  // "report" is answered here and never reaches the dispatcher, so it yields no "answered" line.
  shell->set_command_handler([pages, window_thread](Invocation& call) {
    if (call.command == "report") {
      say("report " + call.window_label + " " + call.payload_json);
      call.responder.resolve("null");
      return true;
    }
    // Each answer says on which thread its body ran: the answer is given right after the body.
    const auto where = [window_thread, name = call.command] {
      say("answered " + name + (std::this_thread::get_id() == window_thread ? " on-window-thread" : " off-window-thread"));
    };
    // The name and the responder are copied into the callbacks because an answer may come from
    // another thread after this handler has returned, when the call reference can no longer be
    // relied on.
    vx::commands::PageCall page{call.command, call.payload_json, call.window_label,
                                [where, responder = call.responder](std::string json) {
                                  where();
                                  // The line is printed before the page is answered, so a test
                                  // that sees the page react can already find it in the output.
                                  responder.resolve(std::move(json));
                                },
                                [where, responder = call.responder](std::string text) {
                                  where();
                                  responder.reject(std::move(text));
                                }};
    return pages->invoke_handler(page);
  });
  // The application stays in the tray when its last window goes; this host ends with its input.
  shell->set_run_event_handler([](const RunEvent& event) { return event.kind == RunEventKind::exit_requested && !event.code; });
  window.inner_size = {800, 600};
  // Built only after the command handler is set, so the page's first call finds it in place.
  if (auto built = shell->build_window(window); !built) return failed("window", built.error());
  say("ready");
  // Input lines are read and dropped; only end of input matters. The exit request carries code 0,
  // so the run event handler does not hold it back as it does a request without a code.
  std::thread([shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    shell->request_exit(0);
  }).detach();
  const int code = shell->run();
  (void)vx::task_pool().drain(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::fflush(stdout);
  // Skips static destructors, which could otherwise run under a pool task that outlasted the
  // ten-second drain. It need not flush stdio either, hence the explicit flush before it.
  std::_Exit(code);
}
