#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "meetings/text_services.hpp"
#include "store/settings.hpp"

// The background loop that names new meetings: it wakes on every meeting save, passes over the
// library and asks the local text model for a title for each meeting that still waits for one,
// giving way to dictation, recording and meeting operations and backing off while local inference
// is busy.
namespace vx::meetings {

inline constexpr std::chrono::seconds kFirstTitleRetry{30};
inline constexpr std::chrono::seconds kLastTitleRetry{300};

// What a pass reads of the published state.
struct TitleSnapshot {
  std::string notes_model;
  store::TextAcceleration text_acceleration = store::TextAcceleration::Auto;
  bool auto_meeting_titles = false;
  bool terms_accepted = false;  // a version and a time that is not blank
  std::string dictation_state;  // "idle", "loading", ...
  bool meeting_recording = false;
  // The ready "cleanup" models, in the snapshot's order.
  std::vector<std::string> ready_cleanup_models;
};

// What the application's sections say while the pass holds them.
struct HeldTitleState {
  // Keeps the active dictation and the recording sections until the title job is in its slot.
  std::shared_ptr<void> held;
  bool dictation_job = false;
  bool recording = false;
  std::string dictation_state;
  bool auto_meeting_titles = false;
  std::string notes_model;
  store::TextAcceleration text_acceleration = store::TextAcceleration::Auto;
};

// What the loop needs of the application; the application implements it over its Runtime.
class TitleHost {
 public:
  virtual ~TitleHost() = default;
  // Builds the state snapshot as publication does.
  [[nodiscard]] virtual Result<TitleSnapshot> snapshot() = 0;
  // Tries the active dictation, the recording and the main state, in that order, without waiting;
  // none when one is held elsewhere or poisoned. The main state is let go before this returns.
  virtual std::optional<HeldTitleState> try_hold() = 0;
  // The first reason an update restart would have to wait, if any.
  virtual std::optional<std::string> restart_blocker() = 0;
  virtual void publish() = 0;
  // A line on the standard error stream and a diagnostics event (empty: none).
  virtual void report(std::string_view line, std::string_view event, std::string_view model) = 0;
};

// Owned by the loop and handed to each pass and back.
struct TitleLoopState {
  std::string settings_key;
  std::set<std::pair<std::string, std::uint64_t>> attempted;
  bool notice_given = false;
};

struct TitlePassResult {
  TitleLoopState state;
  bool retry = false;
};

// The settings key: notes model, "Auto" or "Cpu", "true" or "false", the ready clean-up models.
std::string title_settings_key(const TitleSnapshot& snapshot);
// The notes model unless it is the small formatting model, else "qwen3-4b-instruct-2507", else
// "ternary-bonsai-2-27b", the first whose files are installed; none otherwise.
std::optional<std::string> choose_title_model(const MeetingTextServices& services, std::string_view notes_model);

// One pass over the library.
TitlePassResult run_automatic_title_pass(const MeetingTextServices& services, TitleHost& host, TitleLoopState state);

// How the loop waits: for the wake or the timeout (none: the wake only), false when stopped first
// or the timeout passed; and the pause before each pass. The defaults are the context's wake
// signal and vx::pause.
struct TitleLoopTiming {
  std::function<bool(const std::stop_token&, std::optional<std::chrono::milliseconds>)> wait;
  std::function<void(const std::stop_token&)> pause;
};

// Runs one pass with the loop state; none once the application's state is gone.
using TitlePassRunner = std::function<std::optional<TitlePassResult>(TitleLoopState state)>;

// Waits, pauses 1 s and passes until `stop` is requested, the application's state is gone, or a
// pass throws ("Automatic meeting titles stopped: " and the reason on standard error, no
// restart); at the end the title job is cancelled.
void run_automatic_title_loop(const std::stop_token& stop, const std::shared_ptr<TitleContext>& titles,
                              const TitlePassRunner& pass, TitleLoopTiming timing = {});
// The same over services and a host that stay for the whole loop.
void run_automatic_title_loop(const std::stop_token& stop, const MeetingTextServices& services, TitleHost& host,
                              TitleLoopTiming timing = {});

}  // namespace vx::meetings
