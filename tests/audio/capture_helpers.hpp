/*
 * Gives capture tests their input and collects their output: it writes small WAV files, sorts what
 * a capture queue delivers into chunks, errors and the end, and looks for a thread by name. The
 * drain loop returns at End, at a lost sender or at the deadline, and the last of these is also
 * recorded as a test failure. An error does not stop it, because more items may follow.
 */
#pragma once

// Helpers of the capture tests: WAV files written on the spot and a drain of the capture queue.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/microphone.hpp"

namespace vx::audio::capture_test {

enum class WavKind { pcm16, float32 };

// Writes a canonical WAV file of interleaved `samples` (each in [-1, 1]).
inline void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, WavKind kind,
                      const std::vector<float>& samples, std::uint32_t declared_rate_override = UINT32_MAX) {
  const std::uint16_t bits = kind == WavKind::pcm16 ? 16 : 32;
  // The vector counts the values of all channels together: 480 values of 16 bits make 960 data
  // bytes whatever the channel count.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * bits / 8);
  // The override changes just the rate fields of the header; the samples are written as given.
  const std::uint32_t declared_rate = declared_rate_override == UINT32_MAX ? rate : declared_rate_override;
  std::string bytes;
  auto u16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  bytes += "RIFF";
  // The header is 44 bytes and this field leaves out the first 8 of them, so 960 data bytes give
  // 996.
  u32(36 + data_bytes);
  bytes += "WAVEfmt ";
  u32(16);
  u16(kind == WavKind::pcm16 ? 1 : 3);
  u16(channels);
  u32(declared_rate);
  u32(declared_rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  bytes += "data";
  u32(data_bytes);
  for (const float s : samples) {
    if (kind == WavKind::pcm16) {
      // Full scale 1.0 becomes 32768, one more than 16 bits can hold, so it is clamped to 32767;
      // -1.0 fits exactly.
      const auto v = static_cast<std::int16_t>(std::clamp(s * 32768.0f, -32768.0f, 32767.0f));
      u16(static_cast<std::uint16_t>(v));
    } else {
      std::uint32_t bits32;
      std::memcpy(&bits32, &s, 4);
      u32(bits32);
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// What a capture delivered until its End.
struct Drained {
  std::vector<CaptureChunk> chunks;
  std::vector<std::string> errors;
  bool ended = false;
  bool disconnected = false;

  std::vector<float> samples() const {
    std::vector<float> all;
    for (const CaptureChunk& chunk : chunks) all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
    return all;
  }
  std::size_t sample_count() const {
    std::size_t n = 0;
    for (const CaptureChunk& chunk : chunks) n += chunk.samples.size();
    return n;
  }
};

// Receives until End (or the deadline); `on_chunk` may ask for the stop by returning true.
template <typename OnChunk>
Drained drain(CaptureReceiver& receiver, std::chrono::milliseconds deadline, OnChunk&& on_chunk) {
  Drained drained;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto received = receiver.receive_for(std::chrono::milliseconds(20));
    if (received.status == CaptureReceiver::Status::timeout) {
      // A null chunk tells the callback that 20 ms passed without an item, so it can act while the
      // queue is quiet.
      on_chunk(nullptr);
      continue;
    }
    if (received.status == CaptureReceiver::Status::disconnected) {
      drained.disconnected = true;
      return drained;
    }
    if (auto* chunk = std::get_if<CaptureChunk>(&*received.item)) {
      drained.chunks.push_back(std::move(*chunk));
      // The pointer leads into the vector and may go stale when the next chunk is added, so the
      // callback must not keep it.
      on_chunk(&drained.chunks.back());
    } else if (auto* error = std::get_if<CaptureError>(&*received.item)) {
      drained.errors.push_back(error->message);
    } else {
      drained.ended = true;
      return drained;
    }
  }
  ADD_FAILURE() << "the capture did not end in time";
  return drained;
}

// Whether a thread of this process carries the kernel name `name`.
inline bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // Linux keeps at most 15 characters of a thread name, so a longer one never matches. A thread
    // that ends during the walk leaves nothing to read and is passed over.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

inline Drained drain(CaptureReceiver& receiver, std::chrono::milliseconds deadline) {
  return drain(receiver, deadline, [](const CaptureChunk*) {});
}

}  // namespace vx::audio::capture_test
