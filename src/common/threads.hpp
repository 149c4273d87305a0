#pragma once

#include <pthread.h>

#include <exception>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

// Every long-lived thread the system names, and the one way to start one. The kernel keeps 15
// bytes of a thread's name, so each name carries a short form for it, checked when compiling.
namespace vx {

class ThreadName {
 public:
  // A name short enough to be its own kernel name.
  consteval ThreadName(std::string_view name) : ThreadName(name, name) {}
  consteval ThreadName(std::string_view name, std::string_view os_name) : name_(name), os_name_(os_name) {
    // Not a constant expression, so an over-long or empty name stops the build here.
    if (os_name.empty() || os_name.size() > 15) throw "thread names fit 15 bytes";
  }

  // The system's own name ("dictation-recognition"), for diagnostics.
  constexpr std::string_view name() const { return name_; }
  // What the kernel shows (/proc/<pid>/task/<tid>/comm, ps, gdb).
  constexpr std::string_view os_name() const { return os_name_; }

 private:
  std::string_view name_;
  std::string_view os_name_;
};

namespace thread_names {
inline constexpr ThreadName kChildSpawner{"child-spawner"};
// Every thread of the blocking-task pool.
inline constexpr ThreadName kWorker{"voxtane-worker"};
inline constexpr ThreadName kDictationRecognition{"dictation-recognition", "dictation-recog"};
inline constexpr ThreadName kDictationEvents{"dictation-events", "dictation-event"};
inline constexpr ThreadName kModelVerification{"model-verification", "model-verify"};
inline constexpr ThreadName kResourceIdle{"resource-idle"};
inline constexpr ThreadName kMicrophoneOwner{"microphone-owner", "mic-owner"};
inline constexpr ThreadName kTestAudio{"test-audio"};
inline constexpr ThreadName kDictationLivePreview{"dictation-live-preview", "live-preview"};
inline constexpr ThreadName kDictationAudioBacklog{"dictation-audio-backlog", "audio-backlog"};
inline constexpr ThreadName kPunctuationPrewarm{"punctuation-prewarm", "punct-prewarm"};
inline constexpr ThreadName kDictationAppIdentity{"dictation-app-identity", "app-identity"};
inline constexpr ThreadName kMeetingRecording{"meeting-recording", "meeting-record"};
inline constexpr ThreadName kMeetingSourceOpen{"meeting-source-open", "meeting-src-opn"};
inline constexpr ThreadName kLoopback{"voxtane-loopback", "vx-loopback"};
inline constexpr ThreadName kScreenTabEdge{"screen-tab-edge"};
inline constexpr ThreadName kGraniteOwnerWatch{"granite-owner-watch", "granite-owner"};
// The application's side of a Granite worker's pipes.
inline constexpr ThreadName kGraniteIpc{"granite-ipc"};
inline constexpr ThreadName kCliServer{"cli-server"};
inline constexpr ThreadName kClipboardOwner{"clipboard-owner"};
inline constexpr ThreadName kGlobalShortcut{"global-shortcut"};
inline constexpr ThreadName kInstanceListen{"instance-listen"};
// Waits for the X server to report pointer input, for the screen tab's pointer reads.
inline constexpr ThreadName kPointerWatch{"pointer-watch"};
// The one cloud proofreading request at a time; never joined.
inline constexpr ThreadName kProofreader{"proofreader"};
// Empties one media import's FFmpeg standard error.
inline constexpr ThreadName kFfmpegDrain{"ffmpeg-drain"};
}  // namespace thread_names

// Gives a started thread its kernel name; a failure leaves the thread unnamed.
void set_thread_name(std::thread::native_handle_type thread, const ThreadName& name) noexcept;

// Starts `body` on a new std::jthread (or std::thread) that carries `name` from its first step
// and before this returns; the error is the system's reason when no thread could be started.
template <typename Thread = std::jthread, typename Body>
[[nodiscard]] Result<Thread> start_named_thread(const ThreadName& name, Body&& body) {
  static_assert(std::is_same_v<Thread, std::jthread> || std::is_same_v<Thread, std::thread>);
  try {
    // The thread names itself before its body runs: named only from here, its first steps (a
    // request, a log line) could run under the starter's name.
    auto named = [&] {
      if constexpr (std::is_same_v<Thread, std::jthread> && std::is_invocable_v<std::decay_t<Body>&, std::stop_token>) {
        return [name, body = std::forward<Body>(body)](std::stop_token stop) mutable {
          set_thread_name(pthread_self(), name);
          return body(std::move(stop));
        };
      } else {
        return [name, body = std::forward<Body>(body)]() mutable {
          set_thread_name(pthread_self(), name);
          return body();
        };
      }
    };
    Thread thread(named());
    set_thread_name(thread.native_handle(), name);
    return thread;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace vx
