// Media support in the real application on a private X server, driven through the real
// voxtane-cli: the package is a ZIP made at test time from Debian's FFmpeg, served by the local
// HTTPS stand-in at its release address and pinned by a test row.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"
#include "install_site.hpp"
#include "models/desktop_install_client.hpp"

#ifdef VX_VOXTANE_CLI_BIN

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Takes the FFmpeg package through install, reinstall and repair, end to end. SetUp packs the
// host's FFmpeg into a ZIP, serves and pins the same bytes and stores the settings, all before the
// test starts the application. Each request is then a separate client run. The outcome is judged
// from the client's exit code and output, the files under the data folder, and how often the ZIP
// was requested.
constexpr std::string_view kBuild = "ffmpeg-debian-linux64-lgpl-shared";
constexpr std::string_view kRepository = "BtbN/FFmpeg-Builds";
constexpr std::string_view kTag = "autobuild-2026-09-30-13-08";

// The real file behind a library's name in Debian's library folder ("libavcodec.so.59.37.100").
std::optional<fs::path> system_library(std::string_view prefix) {
  // With the error_code overloads a missing or unreadable folder ends the loop and gives nullopt
  // instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator it("/usr/lib/x86_64-linux-gnu", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_regular_file follows links, so "libavcodec.so.59" and "libavcodec.so.59.37.100" would
    // both pass; the symlink test leaves only the file itself.
    if (name.starts_with(prefix) && it->is_regular_file() && !it->is_symlink()) return it->path();
  }
  return std::nullopt;
}

class DesktopMediaSupport : public ::testing::Test {
 protected:
  // ASSERT_ macros return from the function they stand in. A fatal failure here keeps the test
  // body from running, and the destructor then finds app_ empty.
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg")) << "Debian's ffmpeg is missing: run scripts/install-deps.sh";
    const std::string top(kBuild);
    std::vector<test::FixtureEntry> entries = {
        test::folder_entry(top + "/"), test::folder_entry(top + "/bin/"), test::folder_entry(top + "/lib/"),
        test::file_entry_from(top + "/bin/ffmpeg", "/usr/bin/ffmpeg"),
        test::file_entry(top + "/LICENSE", test::read_text_file("/usr/share/doc/ffmpeg/copyright"))};
    for (std::string_view prefix : {"libavcodec.so", "libavformat.so", "libavutil.so"}) {
      const auto library = system_library(prefix);
      ASSERT_TRUE(library) << prefix;
      entries.push_back(test::file_entry(top + "/lib/" + library->filename().string(),
                                         test::read_text_file(*library)));
    }
    const fs::path zip = site_.tmp / "package.zip";
    test::write_fixture_archive(zip, test::FixtureArchiveKind::Zip, entries);
    // No leading slash: downloads() adds it when comparing with request paths.
    asset_ = fmt::format("{}/releases/download/{}/{}.zip", kRepository, kTag, kBuild);
    const std::string bytes = test::read_text_file(zip);
    site_.serve(asset_, bytes);
    site_.pin("media-support", "ffmpeg", "package.zip", fmt::format("{}.zip", kBuild), bytes, kRepository, kTag);
    (void)site_.table();  // writes test-pins.tsv

    auto data = test_support::store_accepted_settings(folders_);
    ASSERT_TRUE(data) << data.error();
    // Kept in canonical form because paths built from it are compared as text with what the
    // application writes to converter.json.
    data_ = *data;
  }
  ~DesktopMediaSupport() override {
    // A wait of zero only asks whether the application has ended. No value means it is still
    // running, for example after a failed assertion, and its whole process group is killed.
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return test_support::seam_command(folders_, display_, site_, folders_.root() / "models",
                                      program, std::move(arguments));
  }

  // The client's exit code and everything it wrote, its error line included.
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    // The shell replaces itself with the client through exec, so the exit code is the client's
    // own. If the run itself fails, cli_result records a failure and gives -1 with no output.
    return test_support::cli_result(command("/bin/sh", test_support::cli_shell_arguments(std::move(arguments))),
                                   120s);
  }
  std::pair<int, std::string> invoke(std::string_view name, const json& args) const {
    return cli({"invoke", std::string(name), args.dump()});
  }
  json install() const {
    auto [code, out] = invoke("install_media_support", json::object());
    EXPECT_EQ(code, 0) << out;
    return json::parse(out, nullptr, false);
  }

  std::size_t downloads() const {
    const auto seen = site_.server.requests();
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const test::SeenRequest& r) { return r.path == "/" + asset_; }));
  }
  fs::path tools() const { return data_ / "tools"; }
  // Read afresh at each call, so it shows what the latest install saved: a bare JSON string with
  // the program's path.
  json converter() const { return json::parse(test::read_text_file(data_ / "converter.json"), nullptr, false); }

  test::AppFolders folders_;
  test_support::InstallSite site_;
  std::string asset_;
  fs::path data_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopMediaSupport, InstallsDebiansFfmpegAndRepairsABrokenCopy) {
  ASSERT_TRUE(display_.ok());
  auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
  ASSERT_TRUE(app) << app.error().message;
  app_ = std::move(*app);
  // A started process may not answer yet, so ping is repeated for up to 60 seconds. A non-zero
  // exit code records no failure in cli(), which lets early attempts fail quietly.
  ASSERT_TRUE(test::wait_until([&] { return cli({"ping"}).first == 0; }, 60s));

  // The FFmpeg terms come first: nothing is fetched or created before they are acknowledged.
  auto [gate_code, gate_out] = invoke("install_media_support", json::object());
  EXPECT_EQ(gate_code, 1);
  EXPECT_NE(gate_out.find("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Audio and video import in Models before downloading."),
            std::string::npos)
      << gate_out;
  EXPECT_FALSE(fs::exists(tools()));
  EXPECT_EQ(downloads(), 0u);
  auto [req_code, req_out] = invoke("get_download_requirements", {{"ids", json::array({"ffmpeg"})}});
  ASSERT_EQ(req_code, 0) << req_out;
  const json groups = json::parse(req_out);
  ASSERT_EQ(groups.size(), 1u) << req_out;
  ASSERT_EQ(groups[0]["id"], "ffmpeg-linux");
  // Requirements are asked for by "ffmpeg", but the acknowledgement must name the group that came
  // back, "ffmpeg-linux", with the version given in the same answer.
  auto [ack_code, ack_out] = invoke(
      "acknowledge_download_terms",
      {{"acknowledgments", json::array({{{"id", groups[0]["id"]}, {"version", groups[0]["version"]}}})}});
  ASSERT_EQ(ack_code, 0) << ack_out;

  const json status = install();
  EXPECT_EQ(status["mediaImport"]["state"], "installed") << status.dump();
  const fs::path folder = tools() / kBuild;
  const fs::path program = folder / "bin" / "ffmpeg";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(converter(), json(program.string()));
  // The check above compares the parsed value, this one the bytes: the file is the quoted path
  // alone, without a trailing newline.
  EXPECT_EQ(test::read_text_file(data_ / "converter.json"), json(program.string()).dump());
  const std::string provenance = test::read_text_file(folder / "PROVENANCE.txt");
  EXPECT_TRUE(provenance.starts_with("Voxtane media support\n")) << provenance;
  // Counts newline characters, so a last line without one would not be included.
  EXPECT_EQ(std::count(provenance.begin(), provenance.end(), '\n'), 7);
  EXPECT_EQ(downloads(), 1u);
  // The unpacked program is the real one.
  platform::ProcessCommand probe;
  probe.program = program;
  probe.arguments = {"-version"};
  auto version = platform::run_to_completion(probe, 30s);
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->output.starts_with("ffmpeg version")) << version->output;

  // Installed already: checked and saved again, nothing downloaded.
  install();
  EXPECT_EQ(downloads(), 1u);

  // With its licence gone the copy is broken: a repair beside it, and it is found the next time.
  fs::remove(folder / "LICENSE");
  install();
  EXPECT_EQ(downloads(), 2u);
  const fs::path repaired = converter().get<std::string>();
  // Two steps up from tools/<name>/bin/ffmpeg give tools/<name>. The end of a repair name is not
  // known beforehand, so it is read from the saved path.
  const std::string repair_name = repaired.parent_path().parent_path().filename().string();
  EXPECT_TRUE(repair_name.starts_with(std::string(kBuild) + "-repair-")) << repaired;
  EXPECT_EQ(repaired, tools() / repair_name / "bin" / "ffmpeg");
  // The repair leaves the broken folder where it was.
  EXPECT_TRUE(fs::exists(folder));
  install();
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(converter(), json(repaired.string()));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tools())) left.push_back(entry.path().filename().string());
  // Directory order is unspecified, hence the sort; the build name is a prefix of the repair name
  // and comes first. Equality also rules out leftover temporary folders.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{std::string(kBuild), repair_name}));

  EXPECT_EQ(cli({"quit"}).first, 0);
  // The exit code of quit speaks only for the client, so the application's own end is awaited and
  // checked separately.
  auto ended = app_->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::models

#endif
