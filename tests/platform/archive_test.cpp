/*
 * Writes small archives to a temporary folder and reads them back through ArchiveReader, as tar
 * with bzip2 or gzip and as ZIP. The reader is a forward stream: next() moves to an entry, and
 * read() then drains that entry's data until it gives 0. The second test covers a missing file, a
 * file that is no archive and an archive cut in half.
 */
#include "platform/archive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

namespace fs = std::filesystem;
using test::FixtureArchiveKind;
using test::TempDir;

struct Read {
  std::string path;
  ArchiveEntryType type;
  std::optional<std::uint64_t> size;
  std::optional<unsigned> mode;
  std::string data;
};

std::vector<Read> read_all(ArchiveReader& reader) {
  std::vector<Read> out;
  while (true) {
    auto entry = reader.next();
    EXPECT_TRUE(entry) << entry.error();
    // An error and the end of the archive are different: the end is a successful result that holds
    // no entry.
    if (!entry || !entry->has_value()) break;
    Read r{(*entry)->path.value_or("<none>"), (*entry)->type, (*entry)->size, (*entry)->mode, {}};
    std::array<std::byte, 7> small{};  // an odd buffer size, so that data arrives in pieces
    while (true) {
      auto got = reader.read(small);
      EXPECT_TRUE(got) << got.error();
      if (!got || *got == 0) break;
      r.data.append(reinterpret_cast<const char*>(small.data()), *got);
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(PlatformArchive, EntriesAsRecordedInEveryKind) {
  const struct {
    FixtureArchiveKind kind;
    const char* name;
    // Set for the tar kinds: adds the hard link entry, and below also picks the path that tar is
    // expected to give.
    bool links;
  } kinds[] = {{FixtureArchiveKind::TarBzip2, "a.tar.bz2", true},
               {FixtureArchiveKind::TarGzip, "a.tar.gz", true},
               {FixtureArchiveKind::Zip, "a.zip", false}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    // Paths with ".." or a leading slash must come back as stored: the reader neither changes nor
    // refuses them, so judging them is up to its caller.
    std::vector<test::FixtureEntry> entries = {
        test::folder_entry("top/"),
        test::file_entry("top/lib/libx.so", "library bytes", 0755),
        test::file_entry("C:\\x\\y.DLL", "drive"),
        test::file_entry("../up", "up", 0600),
        test::file_entry("/abs", ""),
        test::file_entry("./top/dot", "dot"),
        test::symlink_entry("top/link", "lib/libx.so"),
    };
    if (k.links) entries.push_back(test::hardlink_entry("top/hard", "top/lib/libx.so"));
    test::write_fixture_archive(tmp / k.name, k.kind, entries);

    // Both tar kinds are opened as Tar; the compression is not passed in but found from the file.
    auto reader = ArchiveReader::open(tmp / k.name, k.kind == FixtureArchiveKind::Zip ? ArchiveKind::Zip : ArchiveKind::Tar);
    ASSERT_TRUE(reader) << reader.error().text;
    const std::vector<Read> got = read_all(*reader);
    // Stops here on a wrong count, as the entries are read by index below.
    ASSERT_EQ(got.size(), entries.size());
    EXPECT_EQ(got[0].type, ArchiveEntryType::Folder);
    EXPECT_EQ(got[1].path, "top/lib/libx.so");
    EXPECT_EQ(got[1].type, ArchiveEntryType::File);
    EXPECT_EQ(got[1].size, 13u);
    EXPECT_EQ(got[1].mode, 0755u);
    EXPECT_EQ(got[1].data, "library bytes");
    // The ZIP reader itself reads backslashes as "/" ; tar keeps the bytes.
    EXPECT_EQ(got[2].path, k.links ? "C:\\x\\y.DLL" : "C:/x/y.DLL");
    EXPECT_EQ(got[2].data, "drive");
    EXPECT_EQ(got[3].path, "../up");
    EXPECT_EQ(got[3].mode, 0600u);
    EXPECT_EQ(got[4].path, "/abs");
    EXPECT_EQ(got[4].size, 0u);
    EXPECT_EQ(got[5].path, "./top/dot");
    EXPECT_EQ(got[6].path, "top/link");
    EXPECT_EQ(got[6].type, ArchiveEntryType::Symlink);
    if (k.links) {
      EXPECT_EQ(got[7].path, "top/hard");
      EXPECT_EQ(got[7].type, ArchiveEntryType::Hardlink);
      // A hard link names the entry that holds the bytes and brings none itself.
      EXPECT_EQ(got[7].data, "");
    }
    // Nothing was written beside the archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  }
}

TEST(PlatformArchive, OpenAndReadFailures) {
  TempDir tmp;
  auto absent = ArchiveReader::open(tmp / "absent.tar.bz2", ArchiveKind::Tar);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().file_unreadable);
  EXPECT_EQ(absent.error().text, "No such file or directory");

  test::write_text_file(tmp / "text.zip", std::string(4096, 'x'));
  auto not_zip = ArchiveReader::open(tmp / "text.zip", ArchiveKind::Zip);
  // The refusal may come from open() or from the first next(), and both are accepted.
  const bool refused = !not_zip || !not_zip->next();
  EXPECT_TRUE(refused);
  if (!not_zip) {
    EXPECT_FALSE(not_zip.error().file_unreadable);
  }

  // A tar.bz2 cut short fails while its entries are read, not with a silent end.
  test::write_fixture_archive(tmp / "whole.tar.bz2", FixtureArchiveKind::TarBzip2,
                              std::vector{test::file_entry("a", fmt::format("{}end", std::string(200'000, 'a'))),
                                          test::file_entry("b", "b")});
  const std::string whole = test::read_text_file(tmp / "whole.tar.bz2");
  test::write_text_file(tmp / "cut.tar.bz2", whole.substr(0, whole.size() / 2));
  auto cut = ArchiveReader::open(tmp / "cut.tar.bz2", ArchiveKind::Tar);
  // Recognising the format may already read past the cut.
  bool failed = !cut;
  if (!cut) {
    EXPECT_FALSE(cut.error().file_unreadable);
  }
  // The limit of 4 is above the two entries written, so a reader that ends quietly leaves by the
  // break with failed still false, and the last expectation catches it.
  for (int i = 0; cut && i < 4 && !failed; ++i) {
    auto entry = cut->next();
    if (!entry) { failed = true; break; }
    if (!entry->has_value()) break;
    std::array<std::byte, 8192> buffer{};
    while (true) {
      auto got = cut->read(buffer);
      // Leaves the inner loop; the outer one then ends on failed.
      if (!got) { failed = true; break; }
      if (*got == 0) break;
    }
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vx::platform
