#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

// Reading tar (bzip2 or gzip) and ZIP archives as a stream of entries. Archive contents are
// outside input: the reader reports each entry exactly as the archive records it and never
// writes anything to disk; callers decide what to create, and create it themselves.
namespace vx::platform {

enum class ArchiveKind {
  // A tar stream, plain or compressed with bzip2 or gzip.
  Tar,
  // A ZIP file, read by its central directory, members in directory order.
  Zip,
};

enum class ArchiveEntryType { File, Folder, Symlink, Hardlink, Other };

struct ArchiveEntry {
  // The path bytes as recorded; none when the archive's path cannot be decoded at all.
  std::optional<std::string> path;
  ArchiveEntryType type = ArchiveEntryType::Other;
  // The size the entry declares for its data, when recorded.
  std::optional<std::uint64_t> size;
  // The Unix permission bits, when recorded.
  std::optional<unsigned> mode;
  bool encrypted = false;
  // A ZIP member kept without compression (the library's "ZIP 1.0 (uncompressed)", or 2.0 for a
  // member with 64-bit sizes); false for any other.
  bool stored = false;
};

// Why an archive could not be opened: the file itself (the system's text) or its format (the
// archive library's text).
struct ArchiveOpenError {
  bool file_unreadable = false;
  std::string text;
};

class ArchiveReader {
 public:
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // Opens `path` (read through a buffer of `buffer_bytes`) and recognises its format. A strict
  // reader takes every warning of the library (a checksum mismatch among them) as a failure.
  [[nodiscard]] static std::expected<ArchiveReader, ArchiveOpenError> open(const std::filesystem::path& path,
                                                                          ArchiveKind kind,
                                                                          std::size_t buffer_bytes = 8192,
                                                                          bool strict = false);

  // The next entry, none at the end; a damaged archive gives the library's text.
  [[nodiscard]] Result<std::optional<ArchiveEntry>> next();
  // Up to `buffer.size()` bytes of the current entry's data; 0 at its end.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);

  struct Impl;

 private:
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::platform
