/*
 * Wraps Linux file calls so that a failure comes back as an OsError holding errno. The static
 * openers of File go through open_with, which yields a File owning one descriptor; a descriptor of
 * -1 means that nothing is open. The calls that take an offset leave the file position alone,
 * while read_some, read_up_to and write_all start at it and move it, and seek sets it. For a
 * lasting replacement a caller writes, calls sync, renames, and then calls sync_directory on the
 * folder.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::platform {

std::string OsError::text() const {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return message != nullptr ? std::string(message) : std::string("Unknown error");
}

bool OsError::not_found() const { return code == ENOENT; }

// Must run straight after the failed call, since any later library call may overwrite errno.
OsError last_os_error() { return OsError{errno}; }

namespace {

std::unexpected<OsError> os_fail() { return std::unexpected(last_os_error()); }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  // Reached for a link only when the mode came from lstat, because stat reports the link's target.
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

}  // namespace

OsResult<FileMetadata> file_metadata(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return os_fail();
  return FileMetadata{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
}

OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_fail();
  std::filesystem::path out(resolved);
  // With a null second argument realpath allocates the result with malloc, so it is released here
  // once the path has copied it.
  std::free(resolved);
  return out;
}

// Leaving -1 behind keeps the source's destructor from closing a descriptor that now belongs to
// this object.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self-assignment test keeps
    // this from closing the very one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  // An error from close is lost here; callers that need it call close() first.
  if (fd_ >= 0) ::close(fd_);
}

OsResult<File> File::open_with(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC is set in the open itself, so no other thread can fork and exec in between and
    // pass the descriptor on. The mode counts only when the flags create a file, and the umask
    // still narrows it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_fail();
  return File(fd);
}

OsResult<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.write ? O_RDWR : O_RDONLY;
  if (options.create_exclusive) flags |= O_CREAT | O_EXCL;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  return open_with(path, flags, options.mode);
}

OsResult<File> File::open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY, 0); }

OsResult<File> File::create_new(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

// The mode applies only to a newly created file; an existing one is emptied but keeps its
// permissions.
OsResult<File> File::create_or_truncate(const std::filesystem::path& path, unsigned mode) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}

OsResult<File> File::open_append(const std::filesystem::path& path) {
  // With O_APPEND each write lands at the current end, and on Linux that holds for pwrite too, so
  // write_all_at ignores its offset on such a file.
  return open_with(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
}

OsResult<File> File::open_directory(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY | O_DIRECTORY, 0);
}

OsResult<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_fail();
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<FileStatus> File::status() const {
  struct statx sx {};
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return os_fail();
  FileStatus out;
  out.kind = kind_of(sx.stx_mode);
  out.bytes = sx.stx_size;
  out.modified = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  // The mask tells whether the file system supplied a birth time; without that bit, created stays
  // empty.
  if ((sx.stx_mask & STATX_BTIME) != 0) out.created = std::array<std::int64_t, 2>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  out.changed = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  // Major 8, minor 1 gives 0x800000001. This is not the layout of st_dev, so compare it only with
  // another FileStatus, not with FileMetadata::device.
  out.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out.inode = sx.stx_ino;
  return out;
}

namespace {

// Moves every byte at `offset` through pread or pwrite; the end of the file is ENODATA for a read
// and EIO for a write that makes no progress.
template <typename Byte, typename Transfer>
OsResult<> transfer_all_at(Transfer transfer, int fd, std::span<Byte> bytes, std::uint64_t offset, int no_progress) {
  // A short transfer just advances both span and offset: 10 bytes at 100 of which 6 move leave 4
  // to go at 106. An empty span succeeds without a system call.
  while (!bytes.empty()) {
    // Checked before the cast, since a larger value would turn into a negative off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(OsError{EINVAL});
    const ssize_t n = transfer(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    if (n == 0) return std::unexpected(OsError{no_progress});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

OsResult<> File::read_exact_at(std::uint64_t offset, std::span<std::byte> bytes) const {
  // Reading 10 bytes at 95 of a 100-byte file gets 5, then 0 at offset 100, and fails with
  // ENODATA; the buffer's first 5 bytes are overwritten by then.
  return transfer_all_at(::pread, fd_, bytes, offset, ENODATA);
}

OsResult<> File::write_all_at(std::uint64_t offset, std::span<const std::byte> bytes) const {
  return transfer_all_at(::pwrite, fd_, bytes, offset, EIO);
}

OsResult<std::size_t> File::read_some(std::span<std::byte> bytes) const {
  for (;;) {
    const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
    // An empty span gives 0 as well, so 0 means end of file only for a non-empty one.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_fail();
  }
}

OsResult<> File::seek(std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(OsError{EINVAL});
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return os_fail();
  return {};
}

OsResult<> File::truncate(std::uint64_t length) const {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(OsError{EINVAL});
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_fail();
  return {};
}

// A length of 0 means up to the end of the file. The result is dropped because this is only a
// hint.
void File::advise_sequential() const { (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

OsResult<std::string> File::read_up_to(std::uint64_t limit) const {
  std::string out;
  constexpr std::size_t kChunk = 1 << 16;
  while (out.size() < limit) {
    // A limit of 100000 asks for 65536 bytes and then 34464, so the string never grows past the
    // limit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - out.size()));
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(fd_, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return os_fail();
    }
    // Cuts off the part the read did not fill; at the end of the file that is the whole new chunk.
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

OsResult<> File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OsResult<> File::sync() const {
  if (::fsync(fd_) != 0) return os_fail();
  return {};
}

OsResult<> File::close() {
  // The member is cleared before the call, so neither the destructor nor a second close() touches
  // the number again, which may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  // After close(2) fails the descriptor is gone anyway; EINTR must not lead to a second close.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_fail();
  return {};
}

OsResult<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail();
  return {};
}

OsResult<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return os_fail();
  return {};
}

OsResult<> sync_directory(const std::filesystem::path& folder) {
  auto dir = File::open_directory(folder);
  if (!dir) return std::unexpected(dir.error());
  return dir->sync();
}

OsResult<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_fail();
  return {};
}

}  // namespace vx::platform
