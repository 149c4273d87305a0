#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/files.hpp"

// A file read through a read-only mapping of it, so that its bytes are used where the page cache
// holds them instead of being copied out first.
namespace vx::platform {

class MappedFile {
 public:
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The first `length` bytes of an open file (at least one), read from start to end. Fails with
  // the system's error when the file cannot be mapped (some file systems cannot).
  static OsResult<MappedFile> map(const File& file, std::uint64_t length);

  std::uint64_t size() const { return length_; }

  // Hands bytes [offset, offset + length) of the mapping to `consume`. A file that shrank below
  // them since it was mapped has no bytes there to read: that answers false (instead of the
  // fault the read would raise), after `consume` may have seen some of them. `consume` must
  // own no resource that it would leave held when it is cut short (no lock, no allocation).
  bool read(std::uint64_t offset, std::size_t length, void (*consume)(void* context, std::span<const std::byte> bytes),
            void* context) const;

 private:
  MappedFile(const std::byte* base, std::uint64_t length) : base_(base), length_(length) {}
  const std::byte* base_ = nullptr;
  std::uint64_t length_ = 0;
};

}  // namespace vx::platform
