#pragma once

#include <pthread.h>

#include <string_view>

// Names of the audio threads as the system shows them (at most 15 bytes, the kernel's limit);
// the comment gives each thread's full name.
namespace vx::audio {

inline constexpr char kMicrophoneOwnerThreadName[] = "mic-owner";    // "microphone-owner"
inline constexpr char kTestAudioThreadName[] = "test-audio";         // "test-audio"
inline constexpr char kAudioBacklogThreadName[] = "audio-backlog";   // "dictation-audio-backlog"

static_assert(std::string_view(kMicrophoneOwnerThreadName).size() <= 15, "thread names fit 15 bytes");
static_assert(std::string_view(kTestAudioThreadName).size() <= 15, "thread names fit 15 bytes");
static_assert(std::string_view(kAudioBacklogThreadName).size() <= 15, "thread names fit 15 bytes");

// Names the calling thread.
inline void name_current_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace vx::audio
