#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Fixture archives written at test time with libarchive's writer: tar with bzip2 or gzip, and
// ZIP. Paths are written exactly as given (".." and absolute paths included), so that tests can
// build the hostile archives a reader must refuse.
namespace vx::test {

enum class FixtureArchiveKind { TarBzip2, TarGzip, Zip };

enum class FixtureEntryType { File, Folder, Symlink, Hardlink };

struct FixtureEntry {
  std::string path;
  FixtureEntryType type = FixtureEntryType::File;
  // A file's bytes, or the target of a link.
  std::string data;
  unsigned mode = 0644;
  // Bytes of zeros after `data`, so that large entries need no large string.
  std::uint64_t zero_bytes = 0;
};

FixtureEntry file_entry(std::string path, std::string data, unsigned mode = 0644);
FixtureEntry folder_entry(std::string path);
FixtureEntry symlink_entry(std::string path, std::string target);
FixtureEntry hardlink_entry(std::string path, std::string target);
// A file entry whose bytes are those of a file on disk.
FixtureEntry file_entry_from(std::string path, const std::filesystem::path& source);

// Writes the archive; fails the running test (and throws) on any error.
void write_fixture_archive(const std::filesystem::path& out, FixtureArchiveKind kind,
                           std::span<const FixtureEntry> entries);

}  // namespace vx::test
