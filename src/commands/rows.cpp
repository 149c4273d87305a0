/*
 * Holds the command bodies in a name-sorted table and runs them behind a guard. RowTable::create
 * sorts and checks the rows once, find searches them, and run_body accepts find's pointer as it
 * is, turning nullptr into a refusal and an exception into a failure.
 */
#include "commands/rows.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vx::commands {

namespace {
constexpr std::string_view kBodyStopped = "The command stopped unexpectedly. Try again.";
}  // namespace

Answer::Answer() : value_(std::make_unique<json::Value>()) {}
Answer::Answer(json::Value value, std::optional<std::string> page_text)
    : value_(std::make_unique<json::Value>(std::move(value))), page_text_(std::move(page_text)) {}
// A moved-from Answer holds no value, so it must not be read until it is assigned again.
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

json::Value Answer::take_value() && { return std::move(*value_); }

// A page text that is set but empty is still returned; only an absent one falls back to the value.
std::string Answer::page_json() const { return page_text_ ? *page_text_ : json::write_compact(*value_); }

Result<RowTable> RowTable::create(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].body) return fail(fmt::format("The command `{}` was given no body.", rows[i].name));
    // Sorting put equal names side by side, so comparing neighbours finds every duplicate: a, b, b
    // fails at i = 2.
    if (i > 0 && rows[i - 1].name == rows[i].name) {
      return fail(fmt::format("The command `{}` was given more than one body.", rows[i].name));
    }
  }
  RowTable table;
  table.rows_ = std::move(rows);
  return table;
}

const Body* RowTable::find(std::string_view name) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                                   [](const Row& row, std::string_view n) { return row.name < n; });
  // The search stops at the first name not less than the one asked for, hence the equality check:
  // among "a" and "c", "b" lands on "c" and gives nullptr.
  return it != rows_.end() && it->name == name ? &it->body : nullptr;
}

Result<Answer> run_body(const Body* body, const Arguments& arguments, const Caller& caller) {
  if (body == nullptr) return fail(std::string(kNotAvailableYet));
  try {
    return (*body)(arguments, caller);
  } catch (const std::exception&) {
    return fail(std::string(kBodyStopped));
  } catch (...) {
    return fail(std::string(kBodyStopped));
  }
}

// The row keeps only a view of the name, so the text must outlive it, as a string literal does.
Row null_row(std::string_view name, std::function<Result<>()> body) {
  return Row{name, [body = std::move(body)](const Arguments&, const Caller&) -> Result<Answer> {
               VX_RETURN_IF_ERROR(body());
               return Answer::null();
             }};
}

}  // namespace vx::commands
