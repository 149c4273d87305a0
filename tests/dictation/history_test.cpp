#include "dictation/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;

class DictationHistoryTest : public ::testing::Test {
 protected:
  DictationHistoryTest() : store_(store::StoreContext::create(fs::canonical(temp_.path()))) {
    fs::create_directories(folder());
  }
  fs::path folder() const { return store_.data_dir() / "dictations"; }
  void record(const std::string& file, const std::string& id, const std::string& created) {
    test::write_text_file(folder() / file, "{\"id\": \"" + id + "\", \"createdAt\": \"" + created +
                                               "\", \"raw\": \"r\", \"published\": \"p\"}");
  }
  std::vector<std::string> ids(std::size_t limit) {
    auto listed = list_dictation_history(store_, limit);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    if (listed) {
      for (const auto& header : *listed) out.push_back(header.id);
    }
    return out;
  }

  test::TempDir temp_;
  store::StoreContext store_;
};

TEST_F(DictationHistoryTest, NewestFirstWithinTheLimit) {
  record("b.json", "b", "2026-01-02T00:00:00Z");
  record("a.json", "a", "2026-01-02T00:00:00Z");
  // An offset counts: this one is the newest.
  record("c.json", "c", "2026-01-01T23:30:00-01:00");
  record("d.json", "d", "2025-12-31T00:00:00.5Z");
  test::write_text_file(folder() / "notes.txt", "skipped");
  test::write_text_file(folder() / "e.JSON", "skipped");
  EXPECT_EQ(ids(10), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(ids(0).empty());
}

TEST_F(DictationHistoryTest, NeverMoreThanOneHundred) {
  for (int i = 0; i < 105; ++i) {
    const std::string id = fmt::format("r{:03}", i);
    record(id + ".json", id, fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
  }
  const auto newest = ids(1000);
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front(), "r104");
  EXPECT_EQ(newest.back(), "r005");
}

TEST_F(DictationHistoryTest, OneBadFileFailsTheListing) {
  struct Case {
    std::string file;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"a b.json", "{}", "Invalid record identifier."},
      {"\xff.json", "{}", "A dictation filename is invalid."},
      {"x.json", R"({"id": "y", "createdAt": "2026-01-01T00:00:00Z"})",
       "A dictation record has a mismatched identifier."},
      {"x.json", R"({"id": "x", "createdAt": "yesterday"})", "A dictation record has an invalid creation date."},
      {"x.json", "{\"id\": \"x\"}",
       "Invalid data in x.json at line 1, column 11. The original file was preserved."},
      {"x.json", "{\"id\": ", "Invalid data in x.json at line 1, column 8. The original file was preserved."},
  };
  record("good.json", "good", "2026-01-01T00:00:00Z");
  for (const auto& c : cases) {
    test::write_text_file(folder() / c.file, c.content);
    auto listed = list_dictation_history(store_, 5);
    ASSERT_FALSE(listed) << c.file;
    EXPECT_EQ(listed.error(), c.error) << c.file;
    fs::remove(folder() / c.file);
  }
}

TEST_F(DictationHistoryTest, AMissingFolderIsReported) {
  fs::remove_all(folder());
  auto listed = list_dictation_history(store_, 5);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Cannot list dictation history: No such file or directory");
}

}  // namespace
}  // namespace vx::dictation
