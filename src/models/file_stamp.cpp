/*
 * Opens model files for verification, turns their metadata into stamps, and remembers digests by
 * stamp for the life of the process. A caller opens a file, then reads it and takes its stamp from
 * the same handle. A digest stored under that stamp is found again as long as a fresh stamp
 * compares equal. The digest list is shared by all threads behind one mutex.
 */
#include "models/file_stamp.hpp"

#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "common/unicode.hpp"

namespace vx::models {

namespace {

// The receipts file keeps 100 ns units; cutting here keeps memory and disk alike.
FileTime file_time(std::int64_t secs, std::uint32_t nanos) { return FileTime{secs, nanos - nanos % 100}; }

}  // namespace

platform::OsResult<VerifiedFile> VerifiedFile::open(const std::filesystem::path& path) {
  // Non-blocking so that a pipe put in a file's place cannot stall the check; it has no effect on
  // reading regular files.
  platform::OpenOptions options;
  options.no_follow = true;
  options.non_blocking = true;
  auto opened = platform::File::open(path, options);
  if (!opened) return std::unexpected(opened.error());
  VerifiedFile file(std::move(*opened));
  // The kind is read from the open handle, not from the path, so the file checked is the one later
  // read even if the path is replaced meanwhile.
  auto kind = file.file_.status();
  if (!kind) return std::unexpected(kind.error());
  if (kind->kind == platform::FileKind::Directory) return std::unexpected(platform::OsError{EISDIR});
  if (kind->kind != platform::FileKind::Regular) return std::unexpected(platform::OsError{EINVAL});
  file.file_.advise_sequential();
  return file;
}

std::optional<ReceiptStamp> VerifiedFile::stamp() const {
  auto status = file_.status();
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  ReceiptStamp stamp;
  stamp.bytes = status->bytes;
  stamp.modified = file_time(status->modified[0], static_cast<std::uint32_t>(status->modified[1]));
  // Without a creation time the field stays empty, and two stamps match there if both lack it.
  if (status->created) stamp.created = file_time((*status->created)[0], static_cast<std::uint32_t>((*status->created)[1]));
  stamp.identity = {status->device, status->inode};
  // Kept at full precision, unlike the two times above, which are cut to 100 ns.
  stamp.changed = status->changed;
  return stamp;
}

platform::OsResult<std::size_t> VerifiedFile::read(std::span<char> buffer) const {
  return file_.read_some(std::as_writable_bytes(buffer));
}

std::optional<ReceiptStamp> file_identity(const std::filesystem::path& path) {
  auto file = VerifiedFile::open(path);
  if (!file) return std::nullopt;
  return file->stamp();
}

namespace {

constexpr std::size_t kStreamedDigests = 256;

struct StreamedDigests {
  std::mutex mutex;
  std::deque<std::pair<ReceiptStamp, std::string>> entries;
};

// Hands out the list unlocked; callers take its mutex before touching the entries.
StreamedDigests& streamed_digests() {
  static StreamedDigests digests;
  return digests;
}

}  // namespace

void remember_streamed_digest(const ReceiptStamp& stamp, std::string sha256) {
  sha256 = text::ascii_lower(sha256);
  StreamedDigests& d = streamed_digests();
  const std::lock_guard lock(d.mutex);
  // One entry per device and inode: a file rewritten in place loses its old digest, and the new
  // one goes to the back as the most recent.
  std::erase_if(d.entries, [&](const auto& entry) { return entry.first.identity == stamp.identity; });
  // Runs after the removal above, so renewing a known file in a full list does not push out
  // another file's entry. Otherwise the oldest of 256 makes room.
  if (d.entries.size() >= kStreamedDigests) d.entries.pop_front();
  d.entries.emplace_back(stamp, std::move(sha256));
}

std::optional<std::string> streamed_digest(const ReceiptStamp& stamp) {
  StreamedDigests& d = streamed_digests();
  const std::lock_guard lock(d.mutex);
  for (const auto& [known, sha256] : d.entries) {
    // Every field has to match, so a changed size or time finds nothing. The digest is copied
    // while the lock is held.
    if (known == stamp) return sha256;
  }
  return std::nullopt;
}

}  // namespace vx::models
