// Update checks of the real application under Xvfb, against the HTTPS stand-in as its release feed.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/https_site.hpp"
#include "support/xvfb_display.hpp"

namespace vx::reports {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFeed = "https://updates.voxtane.test/latest.json";
// 152 characters of base64, the form of a minisign public-key file; the check never uses it.
const std::string kPublicKey(152, 'Q');
constexpr std::string_view kUnavailable = "Updates are unavailable. Try again later.";

// A release manifest with this build's entry written as `entry`.
std::string manifest(std::string_view version, std::string_view entry, std::string_view notes = "Fixes.") {
  nlohmann::ordered_json m;
  m["version"] = version;
  m["notes"] = notes;
  m["pub_date"] = "2026-12-01T10:00:00Z";
  m["platforms"]["windows-x86_64"] = {{"url", "https://releases.voxtane.test/w.msi"}, {"signature", "c2ln"}};
  if (!entry.empty()) m["platforms"]["linux-x86_64"] = nlohmann::ordered_json::parse(entry);
  return m.dump(2);
}

constexpr std::string_view kEntry =
    R"({"url": "https://releases.voxtane.test/voxtane-0.28.9.tar.gz", "signature": "c2lnbmF0dXJl", "size": 123456789})";

class DesktopUpdateChecks : public ::testing::Test {
 protected:
  // The application with the stand-in's CA and address; with `feed`, the two update seams too.
  void start(bool feed) {
    ASSERT_TRUE(display_.ok());
    auto command = folders_.command(display_, VX_VOXTANE_BIN, {});
    command.set_env("VOXTANE_TEST_CA_FILE", site_.ca_file.string());
    command.set_env("VOXTANE_TEST_CONNECT_TO", site_.server.connect_to());
    if (feed) {
      command.set_env("VOXTANE_TEST_UPDATE_ENDPOINT", std::string(kFeed));
      command.set_env("VOXTANE_TEST_UPDATE_PUBLIC_KEY", kPublicKey);
    } else {
      command.remove_env("VOXTANE_TEST_UPDATE_ENDPOINT");
      command.remove_env("VOXTANE_TEST_UPDATE_PUBLIC_KEY");
    }
    started_ = Clock::now();
    auto app = platform::start_process(command);
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    ASSERT_TRUE(folders_.wait_for_windows(60s)) << folders_.diagnostics();
  }

  ~DesktopUpdateChecks() override {
    if (!app_) return;
    (void)cli({"quit"});
    if (!app_->wait_for(30s)) {
      ADD_FAILURE() << "the application did not quit";
      app_->kill_group();
    }
  }

  // The client's result as JSON; the snapshot with its notes is larger than a pipe holds, so it is
  // read while the client runs.
  nlohmann::json cli(std::vector<std::string> arguments) const {
    auto done = platform::run_to_completion(folders_.command(display_, VX_VOXTANE_CLI_BIN, std::move(arguments)), 60s);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    if (!done) return nullptr;
    EXPECT_EQ(done->status.code, 0) << done->output;
    auto value = nlohmann::json::parse(done->output, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << done->output;
    return value;
  }
  nlohmann::json update() const { return cli({"snapshot"})["update"]; }

  // Polls the snapshot's `update` until `condition` holds; the last one seen.
  nlohmann::json wait_for_update(const std::function<bool(const nlohmann::json&)>& condition) const {
    const auto deadline = Clock::now() + 60s;
    nlohmann::json seen = update();
    while (!condition(seen) && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
      seen = update();
    }
    EXPECT_TRUE(condition(seen)) << seen.dump();
    return seen;
  }
  // A requested check, followed until it has left "checking".
  nlohmann::json requested_check() const {
    const nlohmann::json answer = cli({"invoke", "check_for_updates"});
    EXPECT_TRUE(answer.contains("update")) << answer.dump();
    return wait_for_update([](const nlohmann::json& u) { return u["status"]["state"] != "checking"; });
  }

  std::size_t failed_checks() const {
    std::size_t count = 0;
    const std::string log = folders_.diagnostics();
    for (std::size_t at = log.find("\"event\":\"update-check-failed\""); at != std::string::npos;
         at = log.find("\"event\":\"update-check-failed\"", at + 1)) {
      ++count;
    }
    return count;
  }

  test::HttpsSite site_;
  test::AppFolders folders_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
  Clock::time_point started_;
};

TEST_F(DesktopUpdateChecks, TheFirstCheckComesAboutThirtySecondsAfterStart) {
  const std::string notes(40'000, 'n');
  site_.serve("latest.json", manifest("0.28.9", kEntry, notes));
  ASSERT_NO_FATAL_FAILURE(start(true));

  // Nothing asked for: the feed hears from the application once, about 30 s after its start.
  const auto deadline = started_ + 90s;
  while (site_.server.requests().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling interval of a condition with a deadline
  }
  const auto arrived = Clock::now() - started_;
  ASSERT_EQ(site_.server.requests().size(), 1u);
  EXPECT_GE(arrived, 30s);
  EXPECT_LE(arrived, 45s);
  EXPECT_EQ(site_.server.requests()[0].path, "/latest.json");

  const nlohmann::json available =
      wait_for_update([](const nlohmann::json& u) { return u["status"]["state"] == "available"; });
  EXPECT_EQ(available["currentVersion"], "0.28.8");
  EXPECT_EQ(available["status"]["version"], "0.28.9");
  EXPECT_EQ(available["status"]["notes"], notes.substr(0, 32'768));
  EXPECT_EQ(available["status"]["size"], 123456789);
  EXPECT_EQ(available["noticeDismissed"], false);
  EXPECT_EQ(available["installing"], false);
  EXPECT_TRUE(available["restartBlockedReason"].is_null());

  // With an update on offer a request changes nothing and fetches nothing.
  const nlohmann::json again = cli({"invoke", "check_for_updates"})["update"];
  EXPECT_EQ(again["status"], available["status"]);
  EXPECT_EQ(update()["status"], available["status"]);
  EXPECT_EQ(site_.server.requests().size(), 1u);

  const nlohmann::json dismissed = cli({"invoke", "dismiss_update_notice"})["update"];
  EXPECT_EQ(dismissed["noticeDismissed"], true);
  EXPECT_EQ(dismissed["status"]["state"], "available");
  EXPECT_EQ(failed_checks(), 0u);
}

TEST_F(DesktopUpdateChecks, RequestedChecksEndIdleOrInTheErrorForABadManifest) {
  site_.serve("latest.json", manifest("0.28.8", kEntry));
  ASSERT_NO_FATAL_FAILURE(start(true));

  EXPECT_EQ(requested_check()["status"], nlohmann::json({{"state", "idle"}}));
  EXPECT_EQ(failed_checks(), 0u);

  struct Case {
    const char* name;
    std::string manifest;
  } refused[] = {
      {"http download address",
       manifest("0.28.9", R"({"url": "http://releases.voxtane.test/v.tar.gz", "signature": "c2ln"})")},
      {"blank signature", manifest("0.28.9", R"({"url": "https://releases.voxtane.test/v.tar.gz", "signature": "   "})")},
      {"no linux-x86_64 entry", manifest("0.28.9", "")},
  };
  std::size_t failures = 0;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    site_.serve("latest.json", c.manifest);
    const std::size_t asked = site_.server.requests().size();
    EXPECT_EQ(requested_check()["status"], nlohmann::json({{"state", "error"}, {"message", kUnavailable}}));
    EXPECT_EQ(site_.server.requests().size(), asked + 1);
    EXPECT_EQ(failed_checks(), ++failures);
  }

  site_.serve("latest.json",
              manifest("0.28.9", R"({"url": "https://releases.voxtane.test/v.tar.gz", "signature": "c2ln", "size": "12"})"));
  const nlohmann::json found = requested_check();
  EXPECT_EQ(found["status"],
            nlohmann::json({{"state", "available"}, {"version", "0.28.9"}, {"notes", "Fixes."}, {"size", nullptr}}));
  EXPECT_EQ(failed_checks(), failures);
}

TEST_F(DesktopUpdateChecks, WithoutTheFeedARequestFailsAndNothingIsFetched) {
  site_.serve("latest.json", manifest("0.28.9", kEntry));
  ASSERT_NO_FATAL_FAILURE(start(false));

  // Past the moment of the first automatic check, the state is still the one of launch.
  const auto quiet_until = started_ + 35s;
  while (site_.server.requests().empty() && Clock::now() < quiet_until) {
    std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
  }
  EXPECT_TRUE(site_.server.requests().empty());
  EXPECT_EQ(update()["status"], nlohmann::json({{"state", "idle"}}));

  EXPECT_EQ(requested_check()["status"], nlohmann::json({{"state", "error"}, {"message", kUnavailable}}));
  EXPECT_EQ(failed_checks(), 1u);
  EXPECT_TRUE(site_.server.requests().empty());
}

}  // namespace
}  // namespace vx::reports
