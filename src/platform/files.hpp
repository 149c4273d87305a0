#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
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
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// stat (following links) or lstat (the link itself).
OsResult<FileMetadata> file_metadata(const std::filesystem::path& path, bool follow_links);

// The absolute path with every link followed and every "." and ".." resolved (realpath).
OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// How File::open opens a path; every descriptor is close-on-exec.
struct OpenOptions {
  bool write = false;             // read and write, else read only
  bool create_exclusive = false;  // create the file; fails when any file of that name exists
  bool no_follow = false;         // a link in the last place is refused (ELOOP)
  bool non_blocking = false;      // a pipe in a file's place cannot stall the open or a read
  unsigned mode = 0600;           // for a created file
};

// What statx tells of an open file, times as seconds and nanoseconds.
struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t bytes = 0;
  std::array<std::int64_t, 2> modified{};
  std::optional<std::array<std::int64_t, 2>> created;  // when the file system records it
  std::array<std::int64_t, 2> changed{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// An open file descriptor (close-on-exec), closed when dropped. Reads and writes at an offset
// move every byte or report why not; the end of the file before the last byte is ENODATA.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static OsResult<File> open(const std::filesystem::path& path, const OpenOptions& options);
  static OsResult<File> open_read(const std::filesystem::path& path);
  // Creates a new file (fails when any file of that name exists), owner read and write only.
  static OsResult<File> create_new(const std::filesystem::path& path);
  // Creates the file or empties an existing one for writing; a link in the last place is refused.
  static OsResult<File> create_or_truncate(const std::filesystem::path& path, unsigned mode);
  // Opens for appending, creating the file when missing (owner read and write only).
  static OsResult<File> open_append(const std::filesystem::path& path);
  // A folder opened for reading, so that its entries can be flushed.
  static OsResult<File> open_directory(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  OsResult<std::uint64_t> size() const;
  OsResult<FileStatus> status() const;
  // Exactly `bytes.size()` bytes at `offset`.
  OsResult<> read_exact_at(std::uint64_t offset, std::span<std::byte> bytes) const;
  OsResult<> write_all_at(std::uint64_t offset, std::span<const std::byte> bytes) const;
  // One read at the current position: 0 at the end of the file.
  OsResult<std::size_t> read_some(std::span<std::byte> bytes) const;
  OsResult<> seek(std::uint64_t offset) const;
  OsResult<> truncate(std::uint64_t length) const;
  // Tells the kernel the file is read from start to end (read-ahead).
  void advise_sequential() const;
  // Reads until end of file or until `limit` bytes were read.
  OsResult<std::string> read_up_to(std::uint64_t limit) const;
  OsResult<> write_all(std::string_view bytes) const;
  // Flushes the file's data and metadata to the disk.
  OsResult<> sync() const;
  // Closes now, reporting the error that close itself gives.
  OsResult<> close();

 private:
  friend class MappedFile;
  explicit File(int fd) : fd_(fd) {}
  static OsResult<File> open_with(const std::filesystem::path& path, int flags, unsigned mode);
  int fd_ = -1;
};

// rename(2): replaces an existing destination atomically.
OsResult<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2(RENAME_NOREPLACE): never replaces; EEXIST when anything already has the new name.
OsResult<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's entries (a rename inside it) to the disk.
OsResult<> sync_directory(const std::filesystem::path& folder);
// unlink(2) of a file (not a folder).
OsResult<> remove_file(const std::filesystem::path& path);

}  // namespace vx::platform
