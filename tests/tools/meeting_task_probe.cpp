// Runs one meeting command's real task outside the application, for tests:
//
//   meeting_task_probe --data DIR TASK JSON [--cancel-after-ms N]
//
// A Runtime over the data folder DIR (speech and text models from VOXTANE_MODELS, as the
// application finds them) runs the task of command TASK with JSON read by the console's argument
// rules, on the command pool. It prints the result as the console client does (indented, members
// sorted) and exits 0, or prints the error text on standard error and exits 1. With
// --cancel-after-ms, after N ms every busy meeting (one with a registered operation or in a running
// state) is cancelled as cancel_meeting does; a refusal there is reported on standard error after
// "meeting_task_probe: ". Usage errors and unknown tasks exit 2.
//
// The tasks are the files of meeting_task_probe/, one per command (see probe_task.hpp).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_server/dispatcher.hpp"
#include "cli_server/protocol.hpp"
#include "common/task_pool.hpp"
#include "meetings/library.hpp"
#include "meetings/operations.hpp"
#include "meeting_task_probe/probe_task.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace vx::probe {
namespace {

std::map<std::string, ProbeTaskBody, std::less<>>& registry() {
  static std::map<std::string, ProbeTaskBody, std::less<>> tasks;
  return tasks;
}

}  // namespace

ProbeTaskRegistration::ProbeTaskRegistration(std::string_view command, ProbeTaskBody body) {
  if (!registry().emplace(std::string(command), std::move(body)).second) {
    std::fprintf(stderr, "meeting_task_probe: task %.*s registered twice\n", static_cast<int>(command.size()),
                 command.data());
    std::abort();
  }
}

const ProbeTaskBody* find_probe_task(std::string_view command) {
  const auto it = registry().find(command);
  return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::string> probe_task_names() {
  std::vector<std::string> names;
  for (const auto& [name, body] : registry()) names.push_back(name);
  return names;
}

}  // namespace vx::probe

namespace {

using vx::probe::ProbeContext;

struct ProbeCommandLine {
  fs::path data_dir;
  std::string task;
  std::string json;
  std::optional<std::chrono::milliseconds> cancel_after;
};

int usage(std::string_view problem) {
  std::fprintf(stderr, "meeting_task_probe: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fputs("usage: meeting_task_probe --data DIR TASK JSON [--cancel-after-ms N]\n", stderr);
  return 2;
}

std::optional<std::chrono::milliseconds> parse_millis(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return std::chrono::milliseconds(value);
}

// The command line, or the usage problem.
vx::Result<ProbeCommandLine> parse_command_line(int argc, char** argv) {
  ProbeCommandLine line;
  std::vector<std::string> positionals;
  bool have_data = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data" || arg == "--cancel-after-ms") {
      if (i + 1 >= argc) return vx::fail(std::string(arg) + " needs a value");
      const std::string_view value = argv[++i];
      if (arg == "--data") {
        if (value.empty()) return vx::fail(std::string("--data needs a folder"));
        line.data_dir = fs::path(value);
        have_data = true;
      } else {
        line.cancel_after = parse_millis(value);
        if (!line.cancel_after) return vx::fail("--cancel-after-ms needs a number of milliseconds, not " + std::string(value));
      }
    } else if (arg.starts_with("--")) {
      return vx::fail("unknown option " + std::string(arg));
    } else {
      positionals.emplace_back(arg);
    }
  }
  if (!have_data) return vx::fail(std::string("--data DIR is required"));
  if (positionals.size() != 2) return vx::fail(std::string("expected TASK and JSON"));
  line.task = std::move(positionals[0]);
  line.json = std::move(positionals[1]);
  return line;
}

// The meetings with a registered operation or in a running state, by id.
std::set<std::string> busy_meetings(vx::meetings::MeetingLibrary& library) {
  std::set<std::string> ids;
  if (auto data_store = vx::store::lock_data_store(library.store.data_store_lock())) {
    if (auto operations = library.operations.lock()) {
      for (const auto& [id, token] : **operations) ids.insert(id);
    }
  }
  if (auto listing = vx::meetings::list_meetings(library)) {
    for (const auto& meeting : listing->meetings) {
      if (vx::meetings::is_active_meeting_state(meeting.status)) ids.insert(meeting.id);
    }
  }
  return ids;
}

// Cancels every busy meeting once `after` has passed, unless the task ended first.
class Canceller {
 public:
  Canceller(vx::meetings::MeetingLibrary& library, std::chrono::milliseconds after)
      : thread_([this, &library, after](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, stop, after, [] { return false; })) return;
          if (stop.stop_requested()) return;
          lock.unlock();
          for (const std::string& id : busy_meetings(library)) {
            if (auto cancelled = vx::meetings::cancel_meeting_operation(library, id); !cancelled) {
              std::fprintf(stderr, "meeting_task_probe: cancel_meeting %s: %s\n", id.c_str(), cancelled.error().c_str());
            }
          }
        }) {}
  // Ends the wait early (the task is over) and joins.
  ~Canceller() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

vx::Result<vx::json::Value> run_task(const ProbeCommandLine& line, const vx::probe::ProbeTaskBody& body) {
  // The Runtime finds its data folder where the application does; an absolute path, so that the
  // folder does not depend on where the store is looked at from.
  std::error_code error;
  const fs::path data_dir = fs::absolute(line.data_dir, error);
  if (error) return vx::fail("Cannot use the data folder " + line.data_dir.string() + ": " + error.message());
  ::setenv("VOXTANE_DATA_DIR", data_dir.c_str(), 1);

  vx::app::RuntimeOptions options;
  options.dictation_threads = false;
  VX_ASSIGN_OR_RETURN(std::shared_ptr<vx::app::Runtime> runtime, vx::app::create_runtime(std::move(options)));
  ProbeContext context{runtime, std::make_shared<vx::app::EventBus>()};

  auto payload = vx::json::parse_strict(line.json);
  if (!payload) return vx::fail(payload.error().describe());
  const std::vector<vx::commands::ArgumentRule> rules = vx::cli_server::console_arguments(line.task);
  VX_ASSIGN_OR_RETURN(const vx::commands::Arguments arguments,
                      vx::commands::read_arguments(vx::commands::Channel::console, line.task, rules, *payload));

  std::optional<vx::Result<vx::json::Value>> outcome;
  {
    std::optional<Canceller> canceller;
    if (line.cancel_after) canceller.emplace(runtime->meetings(), *line.cancel_after);
    auto ran = vx::task_pool().run_and_wait(line.task, [&](std::stop_token) { outcome.emplace(body(context, arguments)); });
    if (!ran) return vx::fail(ran.error());
  }
  if (!outcome) return vx::fail(std::string("the task ended without a result"));
  return std::move(*outcome);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto line = parse_command_line(argc, argv);
  if (!line) return usage(line.error());
  if (auto payload = vx::json::parse_strict(line->json); !payload) {
    return usage("JSON: " + payload.error().describe());
  }
  const vx::probe::ProbeTaskBody* body = vx::probe::find_probe_task(line->task);
  if (body == nullptr) {
    std::string known;
    for (const std::string& name : vx::probe::probe_task_names()) known += (known.empty() ? "" : ", ") + name;
    return usage("no task " + line->task + " (known: " + (known.empty() ? "none" : known) + ")");
  }

  const vx::Result<vx::json::Value> result = run_task(*line, *body);
  int code = 0;
  if (result) {
    // The console client's form of a result.
    const std::string text = vx::json::write_pretty(vx::cli_server::sorted_members(*result)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  (void)vx::task_pool().drain(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::_Exit(code);
}
