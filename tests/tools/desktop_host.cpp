// A small program around the shell layer for the desktop tests: it opens one window,
// answers a few test commands, reports what happens as lines on standard output and
// takes orders line by line on standard input (from its own thread, as the
// application's worker threads would).
//
//   desktop_host [--instance NAME] [--title TEXT] [--url PATH] [--assets DIR] [--no-sandbox] [ARG...]
//
// Output lines: "handed-over", "ready", "command NAME", "report JSON", "window LABEL EVENT",
// "second-start JSON", "exit-requested CODE|none", "done ORDER", "error ORDER: TEXT".
// Orders: "emit EVENT JSON", "window LABEL URL TITLE", "destroy LABEL", "hide LABEL",
// "show LABEL", "visible LABEL", "handle LABEL", "tooltip TEXT", "exit CODE", "hold-main" (the
// main thread waits until "release-main"), "pool-hide LABEL" (hides from a task of the pool and
// says "pool-hide MS ok" or "pool-hide MS error: TEXT").
// Options: --call-limit-ms N sets how long calls from other threads wait for the main thread.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/task_pool.hpp"
#include "desktop/frontend.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"

namespace {

using nlohmann::json;
using namespace vx::desktop;

std::mutex out_mutex;

// The main thread's hold for "hold-main".
struct MainHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
};
MainHold main_hold;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::map<std::string, std::string, std::less<>> read_assets(const std::filesystem::path& dir) {
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(entry.path(), dir).string()] = bytes.str();
  }
  return files;
}

bool answer_test_command(Shell& shell, Invocation& call) {
  say("command " + call.command);
  json args = json::parse(call.payload_json, nullptr, false);
  if (call.command == "echo") {
    call.responder.resolve(call.payload_json);
  } else if (call.command == "fail") {
    call.responder.reject(args.value("text", std::string("failed")));
  } else if (call.command == "report") {
    say("report " + call.window_label + " " + call.payload_json);
    call.responder.resolve("null");
  } else if (call.command == "later") {
    // Answered from another thread, as a long command body does from its task.
    std::thread([responder = call.responder, payload = call.payload_json] { responder.resolve(payload); }).detach();
  } else if (call.command == "silent") {
    // Dropped without an answer: the page must still hear back.
  } else if (call.command == "emit") {
    auto sent = shell.emit(args.value("event", std::string()), args.value("payload", json()).dump());
    if (sent) {
      call.responder.resolve("null");
    } else {
      call.responder.reject(sent.error());
    }
  } else {
    return false;
  }
  return true;
}

void obey(Shell& shell, const std::string& line) {
  std::istringstream in(line);
  std::string order, label;
  in >> order;
  vx::Result<> outcome;
  if (order == "emit") {
    std::string event, payload;
    in >> event;
    std::getline(in >> std::ws, payload);
    outcome = shell.emit(event, payload);
  } else if (order == "window") {
    WindowSpec request;
    in >> request.label >> request.url;
    std::getline(in >> std::ws, request.title);
    request.inner_size = {640, 480};
    outcome = shell.build_window(request);
  } else if (order == "destroy" || order == "hide" || order == "show" || order == "visible") {
    in >> label;
    if (order == "destroy") outcome = shell.destroy(label);
    if (order == "hide") outcome = shell.hide(label);
    if (order == "show") outcome = shell.show(label);
    if (order == "visible") {
      auto visible = shell.is_visible(label);
      if (visible) say(std::string("visible ") + (*visible ? "true" : "false"));
      if (!visible) outcome = vx::fail(visible.error());
    }
  } else if (order == "handle") {
    in >> label;
    auto handle = shell.native_handle(label);
    if (handle) say("handle " + std::to_string(*handle));
    if (!handle) outcome = vx::fail(handle.error());
  } else if (order == "tooltip") {
    std::string text;
    std::getline(in >> std::ws, text);
    outcome = shell.set_tray_tooltip("voxtane", text);
  } else if (order == "hold-main") {
    shell.post([] {
      std::unique_lock lock(main_hold.mutex);
      main_hold.held = true;
      main_hold.changed.notify_all();
      main_hold.changed.wait_for(lock, std::chrono::seconds(60), [] { return main_hold.released; });
    });
    std::unique_lock lock(main_hold.mutex);
    if (!main_hold.changed.wait_for(lock, std::chrono::seconds(30), [] { return main_hold.held; })) {
      outcome = vx::fail("the main thread was not held");
    }
  } else if (order == "release-main") {
    {
      std::lock_guard lock(main_hold.mutex);
      main_hold.released = true;
    }
    main_hold.changed.notify_all();
  } else if (order == "pool-hide") {
    in >> label;
    outcome = vx::task_pool().submit("pool-hide", [&shell, label] {
      const auto began = std::chrono::steady_clock::now();
      auto hidden = shell.hide(label);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      say("pool-hide " + std::to_string(ms) + (hidden ? " ok" : " error: " + hidden.error()));
    });
  } else if (order == "exit") {
    int code = 0;
    in >> code;
    shell.request_exit(code);
  } else {
    outcome = vx::fail("unknown order");
  }
  say(outcome ? "done " + order : "error " + order + ": " + outcome.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = "Voxtane-desktop-host";
  WindowSpec request;
  request.label = "main";
  request.title = "Voxtane";
  request.inner_size = {1220, 860};
  request.min_inner_size = Size{740, 540};
  ShellConfig config;
  config.console_messages_to_stdout = true;
  std::vector<std::string> rest;
  std::filesystem::path assets_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--instance" && i + 1 < argc) {
      instance = argv[++i];
    } else if (arg == "--title" && i + 1 < argc) {
      request.title = argv[++i];
    } else if (arg == "--url" && i + 1 < argc) {
      request.url = argv[++i];
    } else if (arg == "--assets" && i + 1 < argc) {
      assets_dir = argv[++i];
    } else if (arg == "--call-limit-ms" && i + 1 < argc) {
      config.call_limit = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (arg == "--no-sandbox") {
      config.web_process_sandbox = false;
    } else {
      rest.push_back(arg);
    }
  }

  std::error_code ec;
  SecondStart self{rest, std::filesystem::current_path(ec).string()};
  auto claimed = SingleInstance::claim(instance, self);
  if (!claimed) {
    say("error claim: " + claimed.error());
    return 1;
  }
  if (!claimed->has_value()) {
    say("handed-over");
    return 0;
  }

  if (!assets_dir.empty()) {
    auto files = std::make_shared<std::map<std::string, std::string, std::less<>>>(read_assets(assets_dir));
    config.assets = [files](std::string_view path) -> std::optional<std::string_view> {
      if (auto it = files->find(path); it != files->end()) return std::string_view(it->second);
      return frontend_document(path);
    };
  }
  auto created = Shell::create(std::move(config));
  if (!created) {
    say("error shell: " + created.error());
    return 1;
  }
  Shell& shell = **created;

  shell.set_command_handler([&shell](Invocation& call) { return answer_test_command(shell, call); });
  shell.set_window_event_handler([](std::string_view label, WindowEvent event) {
    static const char* names[] = {"close-requested", "destroyed", "focused", "unfocused", "page-loaded"};
    say("window " + std::string(label) + " " + names[static_cast<int>(event)]);
    return false;
  });
  // Like the application: a window going away never ends the program, an exit with a code does.
  shell.set_run_event_handler([](const RunEvent& event) {
    if (event.kind != RunEventKind::exit_requested) return false;
    say("exit-requested " + (event.code ? std::to_string(*event.code) : std::string("none")));
    return !event.code.has_value();
  });
  shell.serve_second_starts(std::move(**claimed), [&shell](SecondStart start) {
    say("second-start " + json{{"arguments", start.arguments}, {"workingDirectory", start.working_directory}}.dump());
    (void)shell.unminimize("main");
    (void)shell.show("main");
    (void)shell.focus("main");
  });

  auto tray = shell.create_tray(TraySpec{
      "voxtane",
      "Voxtane \xC2\xB7 local dictation",
      {},
      {{"settings", "Open Voxtane"}, {"", ""}, {"quit", "Quit Voxtane"}},
      [&shell](std::string_view id) {
        say("tray " + std::string(id));
        if (id == "quit") shell.request_exit(0);
      }});
  if (!tray) say("error tray: " + tray.error());

  if (auto built = shell.build_window(request); !built) {
    say("error window: " + built.error());
    return 1;
  }
  say("ready");

  std::thread([&shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) obey(shell, line);
    }
  }).detach();

  int code = shell.run();
  say("exit " + std::to_string(code));
  std::fflush(stdout);
  // The order thread may still sit in a read of standard input.
  std::_Exit(code);
}
