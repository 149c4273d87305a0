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

struct CommandSpec {
  std::string_view name;
  RunMode mode = RunMode::call;
  std::array<ArgumentSpec, kMaxArguments> argument_storage{};
  std::size_t argument_count = 0;

  constexpr std::span<const ArgumentSpec> arguments() const { return {argument_storage.data(), argument_count}; }
};

constexpr CommandSpec command(std::string_view name, RunMode mode, std::initializer_list<ArgumentSpec> arguments = {}) {
  CommandSpec spec{name, mode, {}, 0};
  for (const ArgumentSpec& argument : arguments) spec.argument_storage[spec.argument_count++] = argument;
  return spec;
}

inline constexpr std::size_t kFrontendCommandCount = 100;

// All of them, by name.
std::span<const CommandSpec> frontend_commands();
// The command of exactly that name (case-sensitive, whole name), or nullptr.
const CommandSpec* find_frontend_command(std::string_view name);

}  // namespace vx::commands
