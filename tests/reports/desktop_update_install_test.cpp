// An installed application under Xvfb updates itself from the HTTPS stand-in: refused packages,
// a slow download's progress, an install that fails and leaves the tree as it was, a new program
// that cannot start and gives the process back to the old one, and a restart in which the same
// process becomes the new program.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "platform/process.hpp"
#include "reports/install_tools.hpp"
#include "reports/minisign_signer.hpp"
#include "support/app_folders.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/xvfb_display.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kBuildDir;
using test::kPackageScript;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFeed = "https://updates.voxtane.test/latest.json";
constexpr std::string_view kOffered = "0.28.9";
// Served at this pace, the slow package takes about four seconds.
constexpr std::uint64_t kSlowBytesPerSecond = 40'000;


std::uint64_t inode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DesktopUpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    fs::create_directories(temp_ / "home");
    ca_.write_pem(ca_file_);
    auto installed = test::run_program("cmake", {"--install", kBuildDir.string(), "--prefix", prefix().string(), "--strip"});
    ASSERT_EQ(installed.status.code, 0) << installed.output;
    // The installed program carries no test seam, and this test needs it to reach the stand-in with
    // its own feed and key: the build tree's program takes its place in the installed layout.
    const fs::path program = prefix() / "bin" / "voxtane";
    auto seamed = test::run_program("strip", {"--strip-debug", "-o", program.string(), VX_VOXTANE_BIN});
    ASSERT_EQ(seamed.status.code, 0) << seamed.output;
    ASSERT_NO_FATAL_FAILURE(signer_.make_key("release"));
    ASSERT_NO_FATAL_FAILURE(signer_.make_key("other"));
  }

  ~DesktopUpdateInstall() override {
    if (!app_) return;
    (void)cli({"quit"});
    if (!app_->wait_for(30s)) {
      ADD_FAILURE() << "the application did not quit";
      app_->kill_group();
    }
  }

  fs::path prefix() const { return temp_ / "prefix"; }

  // The installed program, hidden, with the stand-in as its release feed and `release` as its key.
  void start() {
    auto command = folders_.command(display_, (prefix() / "bin" / "voxtane").string(), {"--startup"});
    command.set_env("VOXTANE_TEST_CA_FILE", ca_file_.string());
    command.set_env("VOXTANE_TEST_CONNECT_TO", server_.connect_to());
    command.set_env("VOXTANE_TEST_UPDATE_ENDPOINT", std::string(kFeed));
    command.set_env("VOXTANE_TEST_UPDATE_PUBLIC_KEY", signer_.public_key("release"));
    // An installed program links the client and registers it with coding agents at its first
    // start: in a home of the test's own.
    command.set_env("HOME", (temp_ / "home").string());
    command.set_env("XDG_CONFIG_HOME", (temp_ / "home" / ".config").string());
    command.remove_env("XDG_DATA_HOME");
    command.remove_env("CODEX_HOME");
    auto app = platform::start_process(command);
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    ASSERT_TRUE(folders_.wait_for_windows(90s)) << folders_.diagnostics();
  }

  // The update package of `tree` (a folder laid out as an installed prefix).
  fs::path package(const fs::path& tree, const std::string& name) const {
    const fs::path out = root_ / name;
    EXPECT_EQ(test::run_program(kPackageScript, {tree.string(), out.string()}).status.code, 0) << name;
    return out;
  }

  // A small package whose programs are not programs; with `conflicting` it stages cleanly but puts
  // a file where the installed tree has a non-empty folder. Its filler makes the slow download
  // last a few seconds.
  fs::path small_package(const std::string& name, bool conflicting) const {
    const fs::path tree = temp_ / name;
    for (const char* folder : {"bin", "share/voxtane"}) fs::create_directories(tree / folder);
    for (const char* program : {"bin/voxtane", "bin/voxtane-cli"}) {
      test::write_text_file(tree / program, "not a program");
      fs::permissions(tree / program, fs::perms(0755));
    }
    test::write_text_file(tree / "share" / "voxtane" / "install-layout", "voxtane install layout 1\n");
    if (conflicting) test::write_text_file(tree / "share" / "applications", "a file where the desktop entry's folder is");
    std::mt19937 random(7);
    std::string filler(160'000, '\0');
    for (char& c : filler) c = static_cast<char>(random());
    test::write_text_file(tree / "share" / "voxtane" / "filler.bin", filler);
    return package(tree, name);
  }

  // Waits until the application has made its windows `starts` times in this test.
  void wait_for_start(std::size_t starts) const {
    const auto deadline = Clock::now() + 120s;
    while (count(folders_.diagnostics(), "\"desktop-windows-created\"") < starts && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
    }
    ASSERT_EQ(count(folders_.diagnostics(), "\"desktop-windows-created\""), starts) << folders_.diagnostics();
  }

  // latest.json offering the package `file` with `signature`.
  void offer(const fs::path& file, const std::string& signature) const {
    nlohmann::ordered_json m;
    m["version"] = kOffered;
    m["notes"] = "Fixes.";
    m["pub_date"] = "2026-12-01T10:00:00Z";
    m["platforms"]["linux-x86_64"] = {{"url", "https://releases.voxtane.test/" + file.filename().string()},
                                      {"signature", signature},
                                      {"size", fs::file_size(file)}};
    test::write_text_file(root_ / "latest.json", m.dump(2));
  }

  std::optional<nlohmann::json> try_cli(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "--no-launch");
    auto done = platform::run_to_completion(folders_.command(display_, VX_VOXTANE_CLI_BIN, std::move(arguments)), 60s);
    if (!done || done->status.code != 0) return std::nullopt;
    auto value = nlohmann::json::parse(done->output, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  nlohmann::json cli(std::vector<std::string> arguments) const {
    auto value = try_cli(arguments);
    EXPECT_TRUE(value) << arguments.front();
    return value.value_or(nullptr);
  }
  nlohmann::json update() const { return cli({"snapshot"})["update"]; }

  // Polls the snapshot's `update` until `condition` holds, showing each one to `seen`.
  nlohmann::json wait_for_update(const std::function<bool(const nlohmann::json&)>& condition,
                                 const std::function<void(const nlohmann::json&)>& seen = {}) const {
    const auto deadline = Clock::now() + 120s;
    nlohmann::json last = update();
    while (!condition(last) && Clock::now() < deadline) {
      if (seen) seen(last);
      std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
      last = update();
    }
    EXPECT_TRUE(condition(last)) << last.dump();
    return last;
  }
  static bool state_is(const nlohmann::json& u, std::string_view state) { return u["status"]["state"] == state; }

  // A requested check that finds the offered version.
  void check_finds_update() const {
    (void)cli({"invoke", "check_for_updates"});
    const auto found = wait_for_update([](const nlohmann::json& u) { return !state_is(u, "checking"); });
    EXPECT_TRUE(state_is(found, "available")) << found.dump();
  }

  // The download of what was found, followed to its end.
  nlohmann::json download(const std::function<void(const nlohmann::json&)>& seen = {}) const {
    (void)cli({"invoke", "download_update"});
    return wait_for_update([](const nlohmann::json& u) { return !state_is(u, "downloading"); }, seen);
  }

  // Every file below the prefix with the digest of its bytes, every folder as "/".
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
      const std::string name = fs::relative(entry.path(), prefix()).string();
      out[name] = entry.is_directory() ? "/" : sha256_hex(test::read_text_file(entry.path()));
    }
    return out;
  }
  bool update_folders_left() const {
    for (const auto& entry : fs::directory_iterator(prefix())) {
      if (entry.path().filename().string().starts_with(".voxtane-update-")) return true;
    }
    return false;
  }

  test::TempDir temp_;
  fs::path root_ = [this] {
    fs::create_directories(temp_ / "site");
    return temp_ / "site";
  }();
  fs::path ca_file_ = temp_ / "ca.pem";
  test::TestCa ca_;
  test::HttpsStandIn server_{ca_, test::StandInOptions{root_, {{"slow.tar.gz", kSlowBytesPerSecond}}, {}}};
  test::MinisignSigner signer_;
  test::AppFolders folders_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopUpdateInstall, RefusedPackagesProgressFailedInstallsThenTheRestartIntoTheNewFiles) {
  const std::string comment = "version:" + std::string(kOffered);
  const fs::path other_key = small_package("other-key.tar.gz", true);
  const fs::path older = small_package("older.tar.gz", true);
  const fs::path slow = small_package("slow.tar.gz", true);
  const fs::path unstartable = small_package("unstartable.tar.gz", false);
  // The good package: the installed tree with one file more.
  const fs::path next = temp_ / "next";
  fs::copy(prefix(), next, fs::copy_options::recursive);
  test::write_text_file(next / "share" / "voxtane" / "added.txt", "new in 0.28.9\n");
  const fs::path good = package(next, "good.tar.gz");

  // Each manifest is put in place while an update is on offer or ready, when no check can run, so
  // that whichever check comes next (requested or automatic) reads it.
  offer(other_key, signer_.signature("other", other_key, comment));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string download_failed = "The update could not be downloaded. Check for updates to try again.";
  const std::string install_failed = "The update could not be installed. Check for updates to try again.";

  check_finds_update();
  offer(older, signer_.signature("release", older, "version:0.28.7"));
  EXPECT_EQ(download()["status"], nlohmann::json({{"state", "error"}, {"message", download_failed}}));
  EXPECT_EQ(count(folders_.diagnostics(), "\"event\":\"update-download-failed\""), 1u);

  check_finds_update();
  offer(slow, signer_.signature("release", slow, comment));
  EXPECT_EQ(download()["status"], nlohmann::json({{"state", "error"}, {"message", download_failed}}));
  EXPECT_EQ(count(folders_.diagnostics(), "\"event\":\"update-download-failed\""), 2u);

  // Served slowly with its length: whole percents that only rise and never pass 99, then ready.
  check_finds_update();
  std::vector<int> percents;
  const nlohmann::json ready = download([&](const nlohmann::json& u) {
    if (state_is(u, "downloading") && !u["status"]["percent"].is_null()) percents.push_back(u["status"]["percent"]);
  });
  EXPECT_EQ(ready["status"], nlohmann::json({{"state", "ready"}, {"version", kOffered}, {"notes", "Fixes."}}));
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
  EXPECT_GT(percents.back(), percents.front()) << ::testing::PrintToString(percents);
  EXPECT_LE(percents.back(), 99);
  offer(unstartable, signer_.signature("release", unstartable, comment));

  // Its file where a non-empty folder is: the install fails and every step is undone.
  const auto installed = tree();
  const std::uint64_t old_program = inode(prefix() / "bin" / "voxtane");
  ASSERT_EQ(inode(fs::path("/proc") / std::to_string(app_->pid()) / "exe"), old_program);
  (void)cli({"invoke", "restart_to_update"});
  const nlohmann::json failed = wait_for_update([](const nlohmann::json& u) { return !u["installing"].get<bool>(); });
  EXPECT_EQ(failed["status"], nlohmann::json({{"state", "error"}, {"message", install_failed}}));
  EXPECT_EQ(tree(), installed);
  EXPECT_FALSE(update_folders_left());

  // Installed, but its program cannot start: the old files come back and the old program takes
  // over the process again.
  check_finds_update();
  EXPECT_TRUE(state_is(download(), "ready"));
  offer(good, signer_.signature("release", good, comment));
  const std::string cmdline = test::read_text_file(fs::path("/proc") / std::to_string(app_->pid()) / "cmdline");
  (void)cli({"invoke", "restart_to_update"});
  ASSERT_NO_FATAL_FAILURE(wait_for_start(2));
  EXPECT_FALSE(app_->wait_for(0ms)) << "the process ended";
  EXPECT_EQ(inode(fs::path("/proc") / std::to_string(app_->pid()) / "exe"), old_program);
  EXPECT_EQ(tree(), installed);
  EXPECT_FALSE(update_folders_left());

  // The good package: the same process comes back as the new program, with the same arguments.
  check_finds_update();
  EXPECT_TRUE(state_is(download(), "ready"));
  (void)cli({"invoke", "restart_to_update"});
  ASSERT_NO_FATAL_FAILURE(wait_for_start(3));
  const nlohmann::json again = update();
  EXPECT_EQ(again["installing"], false);
  EXPECT_FALSE(app_->wait_for(0ms)) << "the process ended";
  const fs::path proc = fs::path("/proc") / std::to_string(app_->pid());
  const std::uint64_t new_program = inode(prefix() / "bin" / "voxtane");
  EXPECT_NE(new_program, old_program);
  EXPECT_EQ(inode(proc / "exe"), new_program);
  EXPECT_EQ(test::read_text_file(proc / "cmdline"), cmdline);
  EXPECT_EQ(test::read_text_file(prefix() / "share" / "voxtane" / "added.txt"), "new in 0.28.9\n");
  EXPECT_FALSE(fs::exists(folders_.data_dir() / "crash" / "pending.json"));
  EXPECT_FALSE(update_folders_left());
}

}  // namespace
}  // namespace vx::reports
