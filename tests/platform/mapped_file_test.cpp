#include "platform/mapped_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

void append_to(void* out, std::span<const std::byte> bytes) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string pattern_of(std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

File open_for_writing(const std::filesystem::path& path) {
  OpenOptions options;
  options.write = true;
  auto file = File::open(path, options);
  EXPECT_TRUE(file) << file.error().text();
  return std::move(*file);
}

TEST(MappedFile, HandsOverTheBytesPieceByPiece) {
  test::TempDir dir;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string text = pattern_of(static_cast<std::size_t>(3 * page + 123));
  test::write_text_file(dir / "data", text);
  auto file = File::open_read(dir / "data");
  ASSERT_TRUE(file) << file.error().text();
  auto mapped = MappedFile::map(*file, text.size());
  ASSERT_TRUE(mapped) << mapped.error().text();
  EXPECT_EQ(mapped->size(), text.size());

  std::string seen;
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    ASSERT_TRUE(mapped->read(at, std::min<std::size_t>(1000, text.size() - at), append_to, &seen));
  }
  EXPECT_EQ(seen, text);
  // Outside the mapping nothing is read.
  EXPECT_FALSE(mapped->read(text.size() - 10, 11, append_to, &seen));
  EXPECT_FALSE(mapped->read(text.size() + 1, 0, append_to, &seen));
  EXPECT_EQ(seen, text);

  // An empty file has nothing to map; the caller reads it the ordinary way.
  test::write_text_file(dir / "empty", "");
  auto empty = File::open_read(dir / "empty");
  ASSERT_TRUE(empty);
  auto none = MappedFile::map(*empty, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, EINVAL);
}

TEST(MappedFile, AFileThatShrinksUnderTheMappingIsAFailedReadNotACrash) {
  test::TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string text = pattern_of(4 * page);
  test::write_text_file(dir / "data", text);
  auto file = File::open_read(dir / "data");
  ASSERT_TRUE(file);
  auto mapped = MappedFile::map(*file, text.size());
  ASSERT_TRUE(mapped) << mapped.error().text();

  // Another writer cuts the file to one page while it is mapped.
  ASSERT_TRUE(open_for_writing(dir / "data").truncate(page));

  std::string seen;
  EXPECT_TRUE(mapped->read(0, page, append_to, &seen));
  EXPECT_EQ(seen, text.substr(0, page));
  EXPECT_FALSE(mapped->read(page, page, append_to, &seen));
  EXPECT_FALSE(mapped->read(0, text.size(), append_to, &seen));
  // Every read after a failed one still works, and the same fault fails again.
  seen.clear();
  EXPECT_TRUE(mapped->read(10, 20, append_to, &seen));
  EXPECT_EQ(seen, text.substr(10, 20));
  EXPECT_FALSE(mapped->read(3 * page, 1, append_to, &seen));
}

// A fault that no guarded read made still reaches the handler that was there before, as a crash
// report's handler must see a real crash.
TEST(MappedFileDeathTest, AFaultOutsideAGuardedReadGoesToThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  test::write_text_file(dir / "data", pattern_of(2 * page));
  EXPECT_EXIT(
      {
        struct sigaction report {};
        report.sa_handler = [](int) { ::_exit(42); };
        sigemptyset(&report.sa_mask);
        ::sigaction(SIGBUS, &report, nullptr);
        auto file = File::open_read(dir / "data");
        auto mapped = MappedFile::map(*file, 2 * page);
        if (!mapped) ::_exit(1);
        if (!open_for_writing(dir / "data").truncate(0)) ::_exit(2);
        // Touches the mapping past the new end without a guarded read.
        std::string seen;
        if (mapped->read(page, 1, append_to, &seen)) ::_exit(3);
        const void* base = nullptr;
        mapped->read(0, 0, [](void* out, std::span<const std::byte> bytes) {
          *static_cast<const void**>(out) = bytes.data();
        }, &base);
        volatile const char* past = static_cast<const char*>(base) + page;
        (void)*past;
        ::_exit(4);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace vx::platform
