#include "commands/dispatcher.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"

namespace vx::commands {
namespace {

constexpr std::string_view kPayloadNotJson = "The command's arguments are not valid JSON.";

// Reads, runs and answers one call; every path answers once.
void run_call(const CommandEntry& entry, const RowTable& rows, const PageCall& call) {
  auto payload = json::parse_strict(call.payload_json);
  if (!payload) {
    call.reject(std::string(kPayloadNotJson));
    return;
  }
  auto arguments = read_arguments(Channel::page, entry.name, entry.arguments(), *payload);
  if (!arguments) {
    call.reject(std::move(arguments).error());
    return;
  }
  auto answer = run_body(rows.find(entry.name), *arguments, Caller{Channel::page, call.window_label});
  if (!answer) {
    call.reject(std::move(answer).error());
    return;
  }
  call.resolve(answer->page_json());
}

}  // namespace

FrontendDispatcher::FrontendDispatcher(std::shared_ptr<const RowTable> rows, TaskPool& pool)
    : rows_(std::move(rows)), pool_(pool), calls_(pool.make_lane("page-calls")) {}

bool FrontendDispatcher::invoke_handler(PageCall& call) const {
  const CommandEntry* entry = find_frontend_command(call.command);
  if (entry == nullptr) return false;
  auto reject = call.reject;
  // The call is moved into its work, which owns it from here on.
  auto work = [entry, rows = rows_, call = std::move(call)](std::stop_token) { run_call(*entry, *rows, call); };
  Result<> queued = entry->mode == RunMode::call ? calls_->submit(std::string(entry->name), std::move(work))
                                                : pool_.submit(std::string(entry->name), std::move(work));
  // A refused submission dropped the work unrun: the page hears why.
  if (!queued) reject(std::move(queued).error());
  return true;
}

}  // namespace vx::commands
