/*
 * Writes archives for tests with libarchive, from a list of entries that the small make functions
 * describe. The format and compression are chosen before the output file is opened, then each
 * entry gets its header and, for files, its bytes, and closing finishes the archive. Checked
 * errors go through one helper that marks the running test as failed and throws, while the owning
 * pointers free the writer and the current entry.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::test {

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

[[noreturn]] void stop(archive* a, const std::string& what) {
  // The message belongs to the archive, so it is copied into a string before the throw frees the
  // writer. There may be none, hence the question mark.
  const std::string text = what + ": " + (archive_error_string(a) != nullptr ? archive_error_string(a) : "?");
  ADD_FAILURE() << text;
  throw std::runtime_error(text);
}

}  // namespace

FixtureEntry file_entry(std::string path, std::string data, unsigned mode) {
  return FixtureEntry{std::move(path), FixtureEntryType::File, std::move(data), mode, 0};
}
FixtureEntry folder_entry(std::string path) {
  return FixtureEntry{std::move(path), FixtureEntryType::Folder, {}, 0755, 0};
}
FixtureEntry symlink_entry(std::string path, std::string target) {
  return FixtureEntry{std::move(path), FixtureEntryType::Symlink, std::move(target), 0777, 0};
}
FixtureEntry hardlink_entry(std::string path, std::string target) {
  return FixtureEntry{std::move(path), FixtureEntryType::Hardlink, std::move(target), 0644, 0};
}
FixtureEntry file_entry_from(std::string path, const std::filesystem::path& source) {
  // The mode is fixed at 0755, so a packed program is marked executable; the source's own mode is
  // not read.
  return file_entry(std::move(path), read_text_file(source), 0755);
}

void write_fixture_archive(const std::filesystem::path& out, FixtureArchiveKind kind,
                           std::span<const FixtureEntry> entries) {
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  archive* a = writer.get();
  switch (kind) {
    case FixtureArchiveKind::TarBzip2:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_bzip2(a);
      break;
    case FixtureArchiveKind::TarGzip:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case FixtureArchiveKind::Zip:
      archive_write_set_format_zip(a);
      // The fastest deflate: some fixtures declare hundreds of MiB of zeros.
      if (archive_write_set_format_option(a, "zip", "compression-level", "1") != ARCHIVE_OK) stop(a, "zip options");
      break;
  }
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) stop(a, "open " + out.string());
  const std::string zeros(65536, '\0');
  for (const FixtureEntry& e : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    std::uint64_t size = 0;
    switch (e.type) {
      case FixtureEntryType::File:
        // The header carries the size before any data is written, so both parts are added up
        // first: 3 bytes of data and 100000 zeros declare 100003.
        size = e.data.size() + e.zero_bytes;
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        break;
      case FixtureEntryType::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case FixtureEntryType::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case FixtureEntryType::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        // A hard link has the regular type and no bytes of its own; the content is that of its
        // target.
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) stop(a, "header " + e.path);
    if (e.type != FixtureEntryType::File) continue;
    if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) stop(a, "data " + e.path);
    for (std::uint64_t left = e.zero_bytes; left > 0;) {
      // One 64 KiB block serves for all zeros: 100000 are written as 65536 and then 34464.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      if (archive_write_data(a, zeros.data(), n) < 0) stop(a, "data " + e.path);
      left -= n;
    }
  }
  // Closing writes the end of the archive, and its result is checked here because the deleter
  // drops it.
  if (archive_write_close(a) != ARCHIVE_OK) stop(a, "close " + out.string());
}

}  // namespace vx::test
