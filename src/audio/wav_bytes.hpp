#pragma once

// Little-endian field readers and the system error sentence shared by the WAV readers.

#include <cstdint>
#include <string>
#include <system_error>

namespace vx::audio::wav_bytes {

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

// The system's own text for an errno value.
inline std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace vx::audio::wav_bytes
