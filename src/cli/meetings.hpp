#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/connection.hpp"
#include "common/json.hpp"

// The client's `meetings` command (also `meeting`): the subcommand table over the server's meeting
// commands, meeting IDs shortened to a unique prefix or `latest`, records shortened to a summary,
// and the wait for a detached job. Every usage check runs before any request (a wait resolves its
// ID first).
namespace vx::cli {

inline constexpr std::uint64_t kDefaultWaitSeconds = 14'400;
inline constexpr std::chrono::seconds kWaitPollInterval{2};

// What `meetings wait` reads the time from and sleeps on.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

// The real monotonic clock and sleep.
WaitClock steady_wait_clock();

// A 32-digit hexadecimal ID as it is; otherwise `latest` or a unique byte-wise prefix of an ID
// from the application's list.
ClientResult<std::string> resolve_meeting_id(const ParsedCommandLine& command_line, std::string_view text,
                                             const AppCall& call);
// Each in turn; the first failure ends it.
ClientResult<std::vector<std::string>> resolve_meeting_ids(const ParsedCommandLine& command_line,
                                                           std::span<const std::string> texts, const AppCall& call);

// The fifteen members of a meeting record a script needs, without the texts themselves (their
// lengths in Unicode scalar values instead); null members for what the record lacks.
json::Value meeting_summary(const json::Value& record);

// Polls the meeting every 2 s until it is no longer busy, then prints its summary; a "failed"
// meeting then fails with its error, and the time-out (`--timeout`, 4 h) fails with "Still …".
ClientResult<> wait_for_meeting(const ParsedCommandLine& command_line, std::string_view id, const AppCall& call,
                                const WaitClock& clock);

// The positionals after `meetings` / `meeting`.
ClientResult<> run_meetings_command(const ParsedCommandLine& command_line, std::span<const std::string> words,
                                    const AppCall& call, const WaitClock& clock);

}  // namespace vx::cli
