#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/mapped_file.hpp"

// The metadata stamp that stands in for hashing a model file again, and the reading side of a
// file opened for verification.
namespace vx::models {

// A file time as whole seconds since 1970 and nanoseconds within the second, kept in multiples of
// 100 ns both in memory and in the receipts file, so that a stamp read back equals a fresh one.
struct FileTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const FileTime&) const = default;
};

struct ReceiptStamp {
  std::uint64_t bytes = 0;
  FileTime modified;
  std::optional<FileTime> created;
  // Device, then inode.
  std::array<std::uint64_t, 2> identity{};
  // Status-change time: seconds, nanoseconds.
  std::optional<std::array<std::int64_t, 2>> changed;
  bool operator==(const ReceiptStamp&) const = default;
};

// A regular file opened for reading (close-on-exec; never a link, never blocking on a pipe).
class VerifiedFile {
 public:
  VerifiedFile(VerifiedFile&& other) noexcept = default;
  VerifiedFile& operator=(VerifiedFile&&) = delete;

  // Fails with the system's error; a folder gives EISDIR, a link ELOOP, anything else that is not
  // a regular file EINVAL.
  static platform::OsResult<VerifiedFile> open(const std::filesystem::path& path);
  // The stamp of the open file, none when its metadata cannot be read.
  std::optional<ReceiptStamp> stamp() const;
  // Up to buffer.size() bytes; 0 at end of file.
  platform::OsResult<std::size_t> read(std::span<char> buffer) const;
  // The first `bytes` bytes mapped for reading from start to end.
  platform::OsResult<platform::MappedFile> map(std::uint64_t bytes) const { return platform::MappedFile::map(file_, bytes); }
  platform::OsResult<std::uint64_t> size() const { return file_.size(); }

 private:
  explicit VerifiedFile(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// The stamp of a regular file; none for a folder, a link, a missing or unreadable file.
std::optional<ReceiptStamp> file_identity(const std::filesystem::path& path);

// The SHA-256 a download took of the bytes it stored, kept by the stamp the stored file had right
// after (the most recent few hundred); as a receipt does, it answers for that file while its stamp
// is unchanged, wherever the file has been moved since (a rename keeps the stamp).
void remember_streamed_digest(const ReceiptStamp& stamp, std::string sha256);
// The remembered digest of a file with exactly this stamp, in lower case; none otherwise.
std::optional<std::string> streamed_digest(const ReceiptStamp& stamp);

}  // namespace vx::models
