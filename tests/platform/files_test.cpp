/*
 * Checks reading and writing a file at given offsets, sequential reading, and the error codes
 * callers can tell apart. One test builds a file out of order, reads across the seam and past the
 * end, then cuts it short; the other opens a file directly and through a link.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(PositionedFile, ReadsAndWritesAtOffsetsAndTellsAShortFile) {
  test::TempDir dir;
  OpenOptions create;
  create.write = true;
  create.create_exclusive = true;
  create.mode = 0640;
  auto file = File::open(dir / "data", create);
  ASSERT_TRUE(file) << file.error().text();
  // The tail goes first, so the right content proves that the offsets are obeyed and not the order
  // of the calls.
  ASSERT_TRUE(file->write_all_at(4, bytes_of("tail")));
  ASSERT_TRUE(file->write_all_at(0, bytes_of("head")));
  EXPECT_EQ(test::read_text_file(dir / "data"), "headtail");

  std::string back(4, '\0');
  ASSERT_TRUE(file->read_exact_at(2, std::as_writable_bytes(std::span(back))));
  EXPECT_EQ(back, "adta");
  // Past the end: the file is shorter than asked for.
  auto short_read = file->read_exact_at(6, std::as_writable_bytes(std::span(back)));
  ASSERT_FALSE(short_read);
  // From offset 6 only the two bytes "il" are left of the four asked for, and that is an error,
  // not a short count.
  EXPECT_EQ(short_read.error().code, ENODATA);

  ASSERT_TRUE(file->truncate(4));
  auto status = file->status();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->kind, FileKind::Regular);
  EXPECT_EQ(status->bytes, 4u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  // The umask can only take bits away, and the usual 022 takes none from 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second exclusive create of the same name is refused.
  EXPECT_EQ(File::open(dir / "data", create).error().code, EEXIST);
}

TEST(PositionedFile, NoFollowRefusesALinkAndSequentialReadsEndWithZero) {
  test::TempDir dir;
  test::write_text_file(dir / "target", "abc");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  OpenOptions no_follow;
  no_follow.no_follow = true;
  EXPECT_EQ(File::open(dir / "link", no_follow).error().code, ELOOP);

  auto file = File::open(dir / "target", no_follow);
  ASSERT_TRUE(file);
  std::array<std::byte, 8> buffer{};
  // The first read takes all three bytes although eight fit, and the next finds the end. After
  // seeking to offset 1, two bytes remain.
  EXPECT_EQ(file->read_some(buffer), 3u);
  EXPECT_EQ(file->read_some(buffer), 0u);
  ASSERT_TRUE(file->seek(1));
  EXPECT_EQ(file->read_some(buffer), 2u);
}

}  // namespace
}  // namespace vx::platform
