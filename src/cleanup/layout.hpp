#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/generation_control.hpp"
#include "cleanup/layout_checks.hpp"
#include "cleanup/layout_prompts.hpp"
#include "cleanup/text_engine.hpp"
#include "cleanup/types.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// The last text stage of a dictation: with smart layout on, the local text model names the
// structure the dictation already has and, for the structured classes, lays it out again. The
// laid-out text replaces the dictation's text only when every layout check passes; in every other
// case the text stays and a reason code says why. It never waits for the text server and never
// fails the dictation. Every operation blocks: call it from the dictation's worker thread.
namespace vx::cleanup {

inline constexpr std::size_t kLayoutShortTextWords = 25;
inline constexpr std::size_t kLayoutClassContextLimit = 3'583;
inline constexpr std::size_t kLayoutRewriteContextLimit = 3'584;
inline constexpr double kLayoutConfidence = 0.6;
inline constexpr std::chrono::seconds kLayoutGpuDeadline{6};
inline constexpr std::chrono::seconds kLayoutCpuDeadline{12};
inline constexpr std::string_view kLayoutAdmissionLabel = "dictation layout";
inline constexpr std::string_view kLayoutModelUnavailable = "Local model is unavailable.";

// What the stage reads of the dictation's settings copy.
struct LayoutOptions {
  bool smartLayout = false;
  bool smartLayoutAppHint = false;
  CleanupMode cleanupMode = CleanupMode::Clean;
  std::string cleanupModel;
  std::string notesModel;
  // The index (0 mail, 1 tasks, 2 chat, 3 notes) of the focused application's category once its
  // classification has completed; none before that, or when it found no category.
  std::function<std::optional<std::size_t>()> app_category;
};

struct LayoutResult {
  // Known as soon as the class answer (or a short text) gives it, and kept when a later step fails.
  std::optional<LayoutClass> layout_class;
  bool applied = false;
  LayoutReason reason = LayoutReason::ModelError;
  std::optional<std::size_t> app_hint;
  // The input, or the model's output at `unchanged` and `applied`.
  std::string text;
};

// Receives the model id before the model works on the text.
using LayoutStatusCallback = std::function<void(std::string_view model_id)>;

// A result that keeps the input, with reason model_error.
LayoutResult new_layout_result(std::string_view input);

// Original mode, a stop, the byte and word limits and a short text end the work before any model
// is asked (false, with the reason, and class A for a short text, in the result); true to go on.
[[nodiscard]] bool layout_precheck(std::string_view input, CleanupMode mode, const GenerationControl& control,
                                   LayoutResult& result);

// Any local text model of the table but the small formatting model.
bool is_layout_generation_model(std::string_view model_id);
// The clean-up model, else the notes model, that can generate and whose engine files are ready
// now; none when neither is.
std::optional<std::string> choose_layout_model(const std::filesystem::path& models_root,
                                               const LayoutOptions& options,
                                               const models::PinTable& pins = models::production_pin_table());
// The hint text of the arrived category when smart layout and its hint are on outside original mode.
std::optional<std::string_view> layout_app_hint(const LayoutOptions& options);

// The model of the running server, trying the server lock once; none when it is held or poisoned,
// when no server runs or when it has ended.
std::optional<std::string> running_text_model_id(LocalTextEngine& engine);
// Sends the status callback the model id.
void report_layout_model_status(const LayoutStatusCallback& status, std::string_view model_id);

// One request to the running server under the control: GET without a body, else POST; the failure
// sentence as a reason (cleanup_stopped, cancelled, timeout, else model_error).
[[nodiscard]] std::expected<json::Value, LayoutReason> post_layout_request(const TextServerProcess& server,
                                                                            const GenerationControl& control,
                                                                            std::string_view path,
                                                                            const json::Value* body);

// One classification and, for classes B to F, one rewrite, under a deadline of 6 seconds (12 on
// the processor) measured on `clock` from entry; the server's slot is erased after every run that
// reached the server. Takes the server lock only by trying it.
LayoutResult classify_and_lay_out(LocalTextEngine& engine, const GenerationClock& clock,
                                  const std::filesystem::path& models_root, std::string_view input, CleanupMode mode,
                                  std::string_view model_id, const std::atomic<bool>& cancel,
                                  const std::atomic<bool>& stop, std::optional<std::string_view> hint);

// Appends the stage's diagnostics items to the outcome code and sets the text and its stage, the
// text before the layout and the model status as the result calls for.
void record_layout_result(CleanupOutcome& outcome, const LayoutResult& result);

// The whole stage on the dictation's outcome, from the smart-layout switch to the release of the
// local-inference admission it took.
void run_dictation_layout_stage(LocalTextEngine& engine, const GenerationClock& clock,
                                const std::filesystem::path& models_root, const LayoutOptions& options,
                                bool recognition_incomplete, CleanupOutcome& outcome, const std::atomic<bool>& cancel,
                                const std::atomic<bool>& stop, const LayoutStatusCallback& status);
// The same on the process-wide engine and the monotonic clock.
void run_dictation_layout_stage(const std::filesystem::path& models_root, const LayoutOptions& options,
                                bool recognition_incomplete, CleanupOutcome& outcome, const std::atomic<bool>& cancel,
                                const std::atomic<bool>& stop, const LayoutStatusCallback& status);

}  // namespace vx::cleanup
