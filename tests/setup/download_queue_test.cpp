// The setup download queue in "setup-seen.json": a cancelled id leaves it, everything else stays.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "setup/download_queue.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SetupDownloadQueue, RemovesEveryOccurrenceAndKeepsTheRest) {
  test::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path());
  const fs::path file = data / "setup-seen.json";
  EXPECT_TRUE(dequeue_setup_download(data, "whisper-base"));  // no file yet
  EXPECT_FALSE(fs::exists(file));

  test::write_text_file(file, R"({"seen":true,"downloads":["whisper-base","lfm2.5-1.2b","whisper-base"],"step":3})");
  ASSERT_TRUE(dequeue_setup_download(data, "whisper-base"));
  const json saved = json::parse(test::read_text_file(file));
  EXPECT_EQ(saved["downloads"], json::array({"lfm2.5-1.2b"}));
  EXPECT_EQ(saved["seen"], true);
  EXPECT_EQ(saved["step"], 3);

  // An id that is not queued changes nothing.
  const std::string before = test::read_text_file(file);
  ASSERT_TRUE(dequeue_setup_download(data, "not-queued"));
  EXPECT_EQ(test::read_text_file(file), before);

  // A damaged file is reported and kept as it is.
  test::write_text_file(file, R"({"downloads":[)");
  const auto damaged = dequeue_setup_download(data, "lfm2.5-1.2b");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("setup-seen.json"), std::string::npos) << damaged.error();
  EXPECT_EQ(test::read_text_file(file), R"({"downloads":[)");
}

}  // namespace
}  // namespace vx::setup
