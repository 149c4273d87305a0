#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "commands/arguments.hpp"

// The pages' commands: every name the front end may call, how its call runs and which arguments it
// reads, in the order it reads them.
namespace vx::commands {

// call: one at a time in arrival order, off the window thread; task: on the pool; pool: on the
// pool, for work that blocks (reading files, probing hardware, waiting on children).
enum class RunMode : std::uint8_t { call, task, pool };

inline constexpr std::size_t kMaxArguments = 6;

struct CommandEntry {
  std::string_view name;
  RunMode mode = RunMode::call;
  std::array<ArgumentRule, kMaxArguments> argument_storage{};
  std::size_t argument_count = 0;

  constexpr std::span<const ArgumentRule> arguments() const { return {argument_storage.data(), argument_count}; }
};

constexpr CommandEntry command(std::string_view name, RunMode mode, std::initializer_list<ArgumentRule> arguments = {}) {
  CommandEntry entry{name, mode, {}, 0};
  for (const ArgumentRule& argument : arguments) entry.argument_storage[entry.argument_count++] = argument;
  return entry;
}

inline constexpr std::size_t kFrontendCommandCount = 100;

// All of them, by name.
std::span<const CommandEntry> frontend_commands();
// The command of exactly that name (case-sensitive, whole name), or nullptr.
const CommandEntry* find_frontend_command(std::string_view name);

}  // namespace vx::commands
