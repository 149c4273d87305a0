#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arguments.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// The command bodies both channels call, one row per command name, each bound to the arguments
// the channel's table read for it.
namespace vx::commands {

// The answer of a command whose body is not part of this version.
inline constexpr std::string_view kNotAvailableYet = "This is not available in this version of Voxtane yet.";

// What a body gives back: the result as a JSON value with its keys in the record's order, and,
// where the pages get another text form of it (the snapshot's "app-state" text), that text.
class Answer {
 public:
  // null.
  Answer();
  explicit Answer(json::Value value, std::optional<std::string> page_text = std::nullopt);
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();
  static Answer null() { return Answer(); }

  const json::Value& value() const { return *value_; }
  json::Value take_value() &&;
  // The pages' compact text: the page text, or the value without spaces.
  std::string page_json() const;

 private:
  std::unique_ptr<json::Value> value_;
  std::optional<std::string> page_text_;
};

// Who called: the channel and, for pages, the label of the calling window.
struct Caller {
  Channel channel = Channel::page;
  std::string window_label;
};

using Body = std::function<Result<Answer>(const Arguments& arguments, const Caller& caller)>;

struct Row {
  std::string_view name;
  Body body;
};

// The bodies that exist, by name. A name without a row is a command not in this version.
class RowTable {
 public:
  // Refuses a row without a body and a name given twice.
  [[nodiscard]] static Result<RowTable> create(std::vector<Row> rows);
  // The body of that name, or nullptr.
  const Body* find(std::string_view name) const;

 private:
  RowTable() = default;
  std::vector<Row> rows_;  // by name
};

// Runs `body` on the arguments, or refuses with kNotAvailableYet when there is none; an exception
// escaping the body becomes its failure.
[[nodiscard]] Result<Answer> run_body(const Body* body, const Arguments& arguments, const Caller& caller);

// A row whose body takes no argument and answers null on success.
Row null_row(std::string_view name, std::function<Result<>()> body);

}  // namespace vx::commands
