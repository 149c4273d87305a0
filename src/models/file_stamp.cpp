#include "models/file_stamp.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::models {

namespace {

// The receipts file keeps 100 ns units; cutting here keeps memory and disk alike.
FileTime file_time(std::int64_t secs, std::uint32_t nanos) { return FileTime{secs, nanos - nanos % 100}; }

}  // namespace

VerifiedFile::VerifiedFile(VerifiedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

VerifiedFile::~VerifiedFile() {
  if (fd_ >= 0) ::close(fd_);
}

platform::OsResult<VerifiedFile> VerifiedFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK so that a pipe put in a file's place cannot stall the check; it has no effect on
    // reading regular files.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(platform::last_os_error());
  VerifiedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(platform::OsError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::OsError{EINVAL});
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

std::optional<ReceiptStamp> VerifiedFile::stamp() const {
  struct statx sx {};
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!S_ISREG(sx.stx_mode)) return std::nullopt;
  ReceiptStamp stamp;
  stamp.bytes = sx.stx_size;
  stamp.modified = file_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if ((sx.stx_mask & STATX_BTIME) != 0) stamp.created = file_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  const std::uint64_t device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  stamp.identity = {device, sx.stx_ino};
  stamp.changed = std::array<std::int64_t, 2>{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return stamp;
}

platform::OsResult<std::size_t> VerifiedFile::read(std::span<char> buffer) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(platform::last_os_error());
  }
}

std::optional<ReceiptStamp> file_identity(const std::filesystem::path& path) {
  auto file = VerifiedFile::open(path);
  if (!file) return std::nullopt;
  return file->stamp();
}

}  // namespace vx::models
