#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/system_audio.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"

// Supervision of a meeting's two sources: opening on "meeting-source-open" threads, reopening
// after every loss, the fallback from a chosen microphone to the default one, and the record of
// every interruption (outages, merged and summarised) with the short status texts per source.
namespace vx::audio {

enum class IssueSource : std::uint8_t { microphone = 0, system = 1 };
enum class IssueKind : std::uint8_t { disconnected = 0, queue_overflowed = 1, invalid_buffer = 2, audio_gap = 3 };
enum class IssueState : std::uint8_t { empty, open, closed };

// "Microphone" / "System audio".
std::string_view issue_source_label(IssueSource source);
// "microphone" / "system", as outage entries name them.
std::string_view issue_source_name(IssueSource source);

// One interruption of one source; times in seconds since the recording's start.
struct IssueRecord {
  IssueState state = IssueState::empty;
  double start = 0;
  std::optional<double> end;  // only when closed
  std::string note;
  std::uint64_t count = 0;
  double lost = 0;
  IssueSource source = IssueSource::microphone;
  IssueKind kind = IssueKind::disconnected;
  bool operator==(const IssueRecord&) const = default;
};

// Whole seconds as m:ss (negative as 0).
std::string format_mss(double seconds);

inline constexpr std::size_t kIssueQueueLimit = 50;

// The recorder's record of interruptions: recent closed records (short ones close together are
// merged), one summary per source and kind for records pushed out, and long or open ones apart.
class IssueLog {
 public:
  void push(IssueRecord record);
  // The used summaries, the queue from oldest to newest and the records kept apart, ordered by start.
  std::vector<IssueRecord> collect() const;

 private:
  std::deque<IssueRecord> queue_;
  std::array<IssueRecord, 8> retained_{};
  std::vector<IssueRecord> kept_apart_;
};

// One outage as the meeting record lists it.
struct OutageEntry {
  std::string source;
  double start_seconds = 0;
  double end_seconds = 0;
  std::string reason;
  bool operator==(const OutageEntry&) const = default;
};

struct CaptureIssueSummary {
  std::vector<OutageEntry> outages;
  double missing_seconds = 0;
};

// The outage entries (open ones and long single ones) and the missing seconds for a recording
// of `duration` seconds.
CaptureIssueSummary summarize_capture_issues(const std::vector<IssueRecord>& records, double duration);

// The entries whose source is "recording", in order.
template <typename Entry>
std::vector<Entry> filter_recording_warnings(const std::vector<Entry>& entries) {
  std::vector<Entry> kept;
  for (const Entry& entry : entries) {
    if (entry.source == "recording") kept.push_back(entry);
  }
  return kept;
}

// What the application-state refresher and the stop read of a running recording.
inline constexpr std::uint8_t kSystemAudioLostCode = 1;
inline constexpr std::uint8_t kSystemAudioNoCode = 255;
inline constexpr auto kReconnectedTextLife = std::chrono::seconds(5);

struct SourceStatusEntry {
  std::optional<std::string> text;
  std::optional<std::chrono::steady_clock::time_point> expiry;
};
struct RecorderStatusTexts {
  SourceStatusEntry microphone;
  SourceStatusEntry system;
  std::uint8_t system_audio = kSystemAudioNoCode;  // lost, or no code
};
struct RecorderStatus {
  Guarded<RecorderStatusTexts> texts{"poisoned lock: another task failed inside"};
  // Filled when the recording ends; the meeting library takes both when it finishes it.
  std::shared_ptr<Guarded<std::vector<std::string>>> warnings =
      std::make_shared<Guarded<std::vector<std::string>>>("poisoned lock: another task failed inside");
  std::shared_ptr<Guarded<std::vector<IssueRecord>>> outages =
      std::make_shared<Guarded<std::vector<IssueRecord>>>("poisoned lock: another task failed inside");
};

// The status texts to show now: those set and not expired, microphone first.
std::vector<std::string> current_status_texts(const RecorderStatusTexts& texts,
                                              std::chrono::steady_clock::time_point now);

// What the supervision asks of the recorder's timeline.
class SourcePlacement {
 public:
  virtual ~SourcePlacement() = default;
  // Resamples and places one chunk; `new_stream` starts a fresh resampler stream. An error is
  // a timing or placement refusal: the chunk is dropped.
  [[nodiscard]] virtual Result<> place(IssueSource source, const CaptureAudio& audio, bool new_stream) = 0;
  virtual void reset_stream(IssueSource source) = 0;
  // Patches late audio into the files; its errors go to the recorder's first-error cell.
  virtual void apply_late_audio() = 0;
};

using SourceOpener = std::function<Result<std::unique_ptr<MeetingCaptureSource>>(
    const MeetingSourceKind&, CaptureInstant, std::shared_ptr<std::atomic<bool>>)>;

inline constexpr std::size_t kSourceDrainLimit = 512;
inline constexpr auto kMicrophoneFallbackAfter = std::chrono::seconds(5);

// One source of a recording, owned by the recorder thread.
class SupervisedSource {
 public:
  SupervisedSource(IssueSource source, bool enabled, std::optional<std::string> microphone_id,
                   CaptureInstant recording_start, std::shared_ptr<RecorderStatus> status, IssueLog& log,
                   SourceOpener opener = open_meeting_capture_source);
  SupervisedSource(const SupervisedSource&) = delete;
  SupervisedSource& operator=(const SupervisedSource&) = delete;
  ~SupervisedSource();

  bool enabled() const { return enabled_; }
  bool has_device() const { return device_ != nullptr; }
  bool attempt_pending() const { return attempt_ != nullptr; }
  bool delivered_audio() const { return delivered_; }
  bool fell_back() const { return fell_back_; }
  bool has_open_outage() const { return outage_.has_value(); }
  std::uint32_t attempts() const { return attempts_; }
  CaptureDuration next_attempt() const { return next_attempt_; }

  // One supervision step: collects an open attempt, schedules and starts the next one.
  void supervise(CaptureInstant now);
  // Polls up to 512 events and handles them; `final` in the stop drain.
  void drain(CaptureInstant now, SourcePlacement& placement, bool final);
  // Handles one event; false when this drain of the source ends.
  bool handle(CaptureEvent event, CaptureInstant now, CaptureDuration drain_began, SourcePlacement& placement,
              bool final);

  // The stop: a device a pending attempt has just delivered is taken, the attempt dropped, and
  // the device asked to stop.
  void begin_stop();
  // After the drain: a device still open gets a disconnected outage from its last audio and is closed.
  void close_after_drain(CaptureInstant now);
  // At the end: a still-open outage is filed as lasting until `recording_end` seconds, unrecovered.
  void file_open_outage(double recording_end, CaptureInstant now);
  void close_device();

 private:
  void attempt_failed(CaptureDuration now);
  void start_attempt(CaptureDuration now);
  void drop_attempt();
  void open_issue(IssueKind kind, double at, CaptureInstant now);
  void set_status(std::string text, bool expiring, CaptureInstant now);
  void set_system_audio_lost(bool lost);
  void event(std::string_view name, CaptureDuration at, std::uint64_t value);
  double seconds(CaptureDuration d) const;

  struct Attempt;

  IssueSource source_;
  bool enabled_;
  std::optional<std::string> microphone_id_;
  CaptureInstant start_;
  std::shared_ptr<RecorderStatus> status_;
  IssueLog& log_;
  SourceOpener opener_;

  std::optional<IssueRecord> outage_;
  std::shared_ptr<Attempt> attempt_;
  std::unique_ptr<MeetingCaptureSource> device_;
  CaptureDuration next_attempt_{0};
  std::optional<CaptureDuration> first_failure_;
  std::uint32_t attempts_ = 0;
  CaptureDuration last_audio_end_{0};
  CaptureDuration latest_loss_end_{0};
  bool delivered_ = false;
  bool fell_back_ = false;
  bool reopened_ = false;
  bool loss_reported_ = false;
};

}  // namespace vx::audio
