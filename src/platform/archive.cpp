/*
 * Wraps libarchive's reading calls as a forward-only stream of entries. Opening selects the
 * formats to recognise, next advances to an entry and copies its metadata out, and read then
 * delivers that entry's data piece by piece. All calls share one library handle, so advancing
 * gives up whatever was left unread of the previous entry.
 */
#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vx::platform {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveDeleter>;

// Copies the message, because the library's text belongs to the handle and would not outlive it.
std::string library_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown archive error");
}

ArchiveEntryType entry_type(archive_entry* entry) {
  // A tar hard link is recorded as a regular file with a link target.
  if (archive_entry_hardlink(entry) != nullptr) return ArchiveEntryType::Hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return ArchiveEntryType::File;
    case AE_IFDIR: return ArchiveEntryType::Folder;
    case AE_IFLNK: return ArchiveEntryType::Symlink;
    default: return ArchiveEntryType::Other;
  }
}

}  // namespace

struct ArchiveReader::Impl {
  int fd = -1;
  bool strict = false;
  ArchiveHandle handle;
  // archive_read_open_fd leaves closing the descriptor to its caller. The handle goes first, so
  // the library never holds a closed descriptor; fd is still -1 when the open failed.
  ~Impl() {
    handle.reset();
    if (fd >= 0) ::close(fd);
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
// A moved-from reader holds no Impl, so next and read must not be called on it.
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

std::expected<ArchiveReader, ArchiveOpenError> ArchiveReader::open(const std::filesystem::path& path,
                                                                  ArchiveKind kind, std::size_t buffer_bytes,
                                                                  bool strict) {
  auto impl = std::make_unique<Impl>();
  impl->strict = strict;
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(ArchiveOpenError{true, std::strerror(errno)});
  impl->handle.reset(archive_read_new());
  if (!impl->handle) return std::unexpected(ArchiveOpenError{false, "out of memory"});
  archive* a = impl->handle.get();
  if (kind == ArchiveKind::Tar) {
    // Enabling a filter does not force it: the library looks at the data, so a plain tar passes
    // through undecoded.
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  } else {
    // The central directory names the members; a regular file is seekable, so it is read first.
    archive_read_support_format_zip_seekable(a);
  }
  if (archive_read_open_fd(a, impl->fd, buffer_bytes) != ARCHIVE_OK) {
    return std::unexpected(ArchiveOpenError{false, library_text(a)});
  }
  return ArchiveReader(std::move(impl));
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
  archive* a = impl_->handle.get();
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(a, &entry);
  if (status == ARCHIVE_EOF) return std::optional<ArchiveEntry>{};
  // A warning (a path the locale cannot convert, say) still delivers the entry, unless strict.
  if (status != ARCHIVE_OK && (impl_->strict || status != ARCHIVE_WARN)) return fail(library_text(a));
  ArchiveEntry out;
  // The recorded bytes are preferred; the UTF-8 form is asked for only when the library cannot
  // supply them. With neither, path stays empty and the entry is still returned.
  if (const char* raw = archive_entry_pathname(entry); raw != nullptr) {
    out.path = std::string(raw);
  } else if (const char* utf8 = archive_entry_pathname_utf8(entry); utf8 != nullptr) {
    out.path = std::string(utf8);
  }
  out.type = entry_type(entry);
  // A negative size would turn into a huge unsigned number, so it is treated as not recorded.
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0) {
    out.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  // Permission bits of 0 are reported as no mode at all.
  if (const unsigned perm = static_cast<unsigned>(archive_entry_perm(entry)); perm != 0) out.mode = perm;
  out.encrypted = archive_entry_is_encrypted(entry) != 0;
  // The ZIP reader names each member's method in the format name it reports for that member:
  // "ZIP {version needed} ({method})", the method of a stored member being "uncompressed".
  const std::string_view format = archive_format_name(a) != nullptr ? archive_format_name(a) : "";
  // "ZIP 1.0 (uncompressed)" passes both tests, while "ZIP 2.0 (deflation)" fails the second.
  out.stored = format.starts_with("ZIP ") && format.ends_with(" (uncompressed)");
  return std::optional<ArchiveEntry>(std::move(out));
}

Result<std::size_t> ArchiveReader::read(std::span<std::byte> buffer) {
  archive* a = impl_->handle.get();
  const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
  // The library's warning codes are negative too, so a warning while reading data fails even when
  // the reader is not strict.
  if (got < 0) return fail(library_text(a));
  return static_cast<std::size_t>(got);
}

}  // namespace vx::platform
