#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/rows.hpp"
#include "common/task_pool.hpp"

// Where every page call becomes a call of one command body: the name is looked up in the pages'
// table, the arguments are read in the table's order, the body runs by the command's run mode, and
// the call is answered exactly once.
namespace vx::commands {

// One call from a page, as the window shell hands it over.
struct PageCall {
  std::string command;
  // The arguments as JSON text; the shell gives "{}" when the page gave none.
  std::string payload_json;
  std::string window_label;
  // Exactly one of them is called, once: with the result's compact JSON text, or with the failure
  // text (which the page receives as a JSON string).
  std::function<void(std::string result_json)> resolve;
  std::function<void(std::string text)> reject;
};

class FrontendDispatcher {
 public:
  // Call commands run one at a time, in arrival order, on one lane of `pool`; task commands run on
  // `pool` as they come. Every call holds the rows until it is answered.
  FrontendDispatcher(std::shared_ptr<const RowTable> rows, TaskPool& pool);

  // True for each of the pages' commands, whatever its outcome (the answer may come later, from
  // another thread); false for any other name, and then the call is left to the caller. Never runs
  // a body on the calling thread.
  bool invoke_handler(PageCall& call) const;

 private:
  std::shared_ptr<const RowTable> rows_;
  TaskPool& pool_;
  std::shared_ptr<TaskPool::Lane> calls_;
};

}  // namespace vx::commands
