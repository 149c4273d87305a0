#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Files and folders through the operating system's own calls, with the error code kept so that
// callers can tell "not found" from every other failure.
namespace vx::platform {

struct OsError {
  int code = 0;
  // The system message for the code ("No such file or directory").
  std::string text() const;
  bool not_found() const;
};

template <typename T = void>
using OsResult = std::expected<T, OsError>;

// The last error of the calling thread.
OsError last_os_error();

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileMetadata {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
};

// stat (following links) or lstat (the link itself).
OsResult<FileMetadata> file_metadata(const std::filesystem::path& path, bool follow_links);

// The absolute path with every link followed and every "." and ".." resolved (realpath).
OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// An open file descriptor (close-on-exec), closed when dropped.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static OsResult<File> open_read(const std::filesystem::path& path);
  // Creates a new file (fails when any file of that name exists), owner read and write only.
  static OsResult<File> create_new(const std::filesystem::path& path);
  // Opens for appending, creating the file when missing (owner read and write only).
  static OsResult<File> open_append(const std::filesystem::path& path);
  // A folder opened for reading, so that its entries can be flushed.
  static OsResult<File> open_directory(const std::filesystem::path& path);

  OsResult<std::uint64_t> size() const;
  // Reads until end of file or until `limit` bytes were read.
  OsResult<std::string> read_up_to(std::uint64_t limit) const;
  OsResult<> write_all(std::string_view bytes) const;
  // Flushes the file's data and metadata to the disk.
  OsResult<> sync() const;
  // Closes now, reporting the error that close itself gives.
  OsResult<> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  static OsResult<File> open_with(const std::filesystem::path& path, int flags, unsigned mode);
  int fd_ = -1;
};

// rename(2): replaces an existing destination atomically.
OsResult<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's entries (a rename inside it) to the disk.
OsResult<> sync_directory(const std::filesystem::path& folder);
// unlink(2) of a file (not a folder).
OsResult<> remove_file(const std::filesystem::path& path);

}  // namespace vx::platform
