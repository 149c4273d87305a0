/*
 * Tests the download of a found update, from the percent arithmetic to the stored package. The
 * fixture signs a package with one of two keys, serves it over a local HTTPS site and runs
 * run_update_download to its end, recording each published phase and counting failures. A good
 * download ends in ready with a single file in the updates folder; a wrong signature, signed
 * comment or size ends in one error text with the folder empty.
 */
#include "reports/update_download.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "reports/minisign_signer.hpp"
#include "reports/update_state.hpp"
#include "support/https_site.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;

// The percent is rounded down and capped at 99, even for 100 of 100 bytes, since ready is a phase
// of its own. A missing or zero length gives no percent, which also avoids dividing by zero. The
// rows near the 64-bit limit catch a multiplication by 100 that overflows: half of the maximum
// must still give 49.
TEST(UpdateDownloadPercent, WholePercentsBelowAHundred) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> length;
    std::optional<std::uint8_t> percent;
  };
  const Case cases[] = {
      {0, std::nullopt, std::nullopt}, {5, 0, std::nullopt}, {0, 100, 0},       {50, 100, 50},
      {999, 1000, 99},                 {100, 100, 99},       {500, 100, 99},    {kMax, kMax, 99},
      {kMax / 2, kMax, 49},            {kMax, 1, 99},
  };
  for (const auto& c : cases) EXPECT_EQ(download_percent(c.received, c.length), c.percent) << c.received;
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion inside make_key only leaves make_key, so the wrapper is needed to stop
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(signer_.make_key("release"));
    ASSERT_NO_FATAL_FAILURE(signer_.make_key("other"));
    // 400,000 filler bytes and 15 more make 400,015, the size the cases below announce or miss by
    // one.
    package_.assign(400'000, 'u');
    package_.append("the new program");
    test::write_text_file(site_.tmp / "package.tar.gz", package_);
  }

  // The found update of a manifest announcing `size` (none leaves it out).
  FoundUpdate found(std::string signature, std::optional<std::uint64_t> size, std::string path = "/package.tar.gz") const {
    FoundUpdate update;
    update.version = "0.29.0";
    update.notes = "Fixes.";
    update.download_url = "https://releases.voxtane.test" + path;
    update.signature = std::move(signature);
    // The announced size goes into the manifest text and nowhere else, so the size cases depend on
    // the download reading it from there. With 400,015 the text ends in
    // "signature":"s","size":400015}}}.
    update.manifest = R"({"version":"0.29.0","platforms":{"linux-x86_64":{"url":"x","signature":"s")" +
                      (size ? ",\"size\":" + std::to_string(*size) : std::string()) + "}}}";
    update.download_timeout = std::chrono::seconds(60);
    return update;
  }

  // Signs the file SetUp wrote, which has the same bytes as the served body. The comment is
  // covered by the signature and must name the version being installed to be accepted.
  std::string sign(const char* key, const std::string& comment) const {
    return signer_.signature(key, site_.tmp / "package.tar.gz", comment);
  }

  // Runs the task, keeping every phase it published.
  void run(FoundUpdate update) {
    // The host lives on the stack and published_ is a plain vector, which works because the
    // download runs to its end inside this call.
    UpdateDownloadHost host;
    host.status = &status_;
    // Only the release key is handed over, so whatever the other key signed must be refused.
    host.updater = UpdaterSettings{"https://updates.voxtane.test/latest.json", signer_.public_key("release"), site_.settings()};
    host.folder = site_.tmp / "data" / "updates";
    // This callback locks the status itself, so the download must not hold the lock while
    // publishing.
    host.publish = [this] {
      auto status = status_.lock();
      ASSERT_TRUE(status);
      published_.push_back((*status)->phase);
    };
    host.record_failure = [this] { ++failures_; };
    {
      auto status = status_.lock();
      (*status)->phase = UpdateDownloading{};
    }
    run_update_download(host, std::move(update));
  }

  std::vector<fs::path> stored() const {
    std::vector<fs::path> files;
    // With an error code a folder that does not exist gives an empty list instead of an exception,
    // which matters for downloads that fail early.
    std::error_code error;
    for (fs::directory_iterator it(site_.tmp / "data" / "updates", error), end; !error && it != end; ++it) {
      files.push_back(it->path());
    }
    return files;
  }

  test::HttpsSite site_;
  test::MinisignSigner signer_;
  std::string package_;
  Guarded<UpdateStatus> status_{"poisoned"};
  std::vector<UpdatePhase> published_;
  int failures_ = 0;
};

TEST_F(UpdateDownload, ASlowPackageShowsRisingPercentsThenReady) {
  test::ScriptedReply reply;
  reply.body = package_;
  // At this rate the 400,015 bytes take about half a second, long enough for several percents to
  // be published.
  reply.bytes_per_second = 800'000;
  site_.server.script("/package.tar.gz", reply);
  run(found(sign("release", "version:0.29.0"), package_.size()));

  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back(), UpdatePhase(UpdateReady{"0.29.0", "Fixes."}));
  std::vector<int> percents;
  // Stops before the last entry, which is ready. Writing i + 1 keeps the comparison from wrapping
  // round if the list were empty.
  for (std::size_t i = 0; i + 1 < published_.size(); ++i) {
    const auto* downloading = std::get_if<UpdateDownloading>(&published_[i]);
    ASSERT_TRUE(downloading) << i;
    ASSERT_TRUE(downloading->percent) << i;
    percents.push_back(*downloading->percent);
  }
  EXPECT_GE(percents.size(), 5u);
  // Sorted and without equal neighbours together mean strictly rising, so a percent is published
  // when it changes and not for each chunk.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "a percent published twice";
  EXPECT_LE(percents.back(), 99);
  EXPECT_EQ(failures_, 0);

  auto status = status_.lock();
  ASSERT_TRUE(status && (*status)->downloaded);
  const fs::path file = (*status)->downloaded->package_file;
  // The package is the sole file, so no partial download stays beside it.
  EXPECT_EQ(stored(), std::vector<fs::path>{file});
  EXPECT_EQ(test::read_text_file(file), package_);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto requests = site_.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("accept"), "application/octet-stream");
}

TEST_F(UpdateDownload, WithoutALengthThePercentStaysUnknown) {
  test::ScriptedReply reply;
  reply.body = package_;
  // A chunked reply has no Content-Length and the manifest announces no size, so nothing tells the
  // total.
  reply.chunked = true;
  site_.server.script("/package.tar.gz", reply);
  run(found(sign("release", "version:0.29.0"), std::nullopt));
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back(), UpdatePhase(UpdateReady{"0.29.0", "Fixes."}));
  for (std::size_t i = 0; i + 1 < published_.size(); ++i) {
    EXPECT_EQ(published_[i], UpdatePhase(UpdateDownloading{})) << i;
  }
}

TEST_F(UpdateDownload, NothingUnverifiedOrMisSizedIsKept) {
  site_.serve("package.tar.gz", package_);
  struct Case {
    const char* name;
    std::string signature;
    std::optional<std::uint64_t> size;
    std::string path = "/package.tar.gz";
  };
  // Shared by the rows where size or address is wrong, so that the signature cannot be what fails
  // them. The rows before them have the right size and fail by key or by signed comment: a
  // correctly signed 0.28.7 package must not pass as 0.29.0.
  const std::string good = sign("release", "version:0.29.0");
  const Case cases[] = {
      {"another key", sign("other", "version:0.29.0"), package_.size()},
      {"an older version's package", sign("release", "version:0.28.7"), package_.size()},
      {"minisign's own comment", sign("release", "timestamp:1 file:package.tar.gz"), package_.size()},
      {"more bytes than announced", good, package_.size() - 1},
      {"fewer bytes than announced", good, package_.size() + 1},
      {"not there", good, package_.size(), "/missing.tar.gz"},
      {"a blank signature", "", package_.size()},
  };
  for (const auto& c : cases) {
    // run() adds to both records, so they must start empty for each row.
    published_.clear();
    failures_ = 0;
    run(found(c.signature, c.size, c.path));
    ASSERT_FALSE(published_.empty()) << c.name;
    EXPECT_EQ(published_.back(), UpdatePhase(UpdateError{"The update could not be downloaded. Check for updates to try again."}))
        << c.name;
    EXPECT_EQ(failures_, 1) << c.name;
    // Bytes already written before the failure was noticed must be gone too.
    EXPECT_TRUE(stored().empty()) << c.name;
    auto status = status_.lock();
    EXPECT_FALSE((*status)->downloaded) << c.name;
  }
}

// The sweep empties the folder, subfolders included, but keeps the folder itself. A folder that
// does not exist is accepted quietly.
TEST_F(UpdateDownload, LeftOversAreSweptAway) {
  const fs::path folder = site_.tmp / "data" / "updates";
  fs::create_directories(folder / "half");
  test::write_text_file(folder / "package-1.tar.gz", "x");
  sweep_update_downloads(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  sweep_update_downloads(site_.tmp / "nowhere");
}

}  // namespace
}  // namespace vx::reports
