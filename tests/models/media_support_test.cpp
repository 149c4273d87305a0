/*
 * Tests a media converter installer from its single rules up to the whole task. The early tests
 * call the name check, unpacking, file check, converter probe and redirect rules directly, on
 * small archives or folders they build. The later ones use MediaSite, which serves a zip from a
 * local server, pins it and gives the installer a host; they follow the package through download,
 * checksum, unpacking and probe into the tools folder and converter.json. A shell script stands in
 * for FFmpeg and logs its calls beside itself, which the tests read back.
 */
#include "models/media_support.hpp"
#include "vx_test_paths.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/task_pool.hpp"
#include "models/resource_manager.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/archive_builder.hpp"
#include "support/pulse_daemon.hpp"
#include "install_site.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FixtureArchiveKind;
using test::FixtureEntry;
using test::file_entry;
using test::folder_entry;
using test::read_text_file;
using test::write_text_file;

// One name in three places: the zip's file name, its top folder, and the folder under tools that
// holds the installed package.
constexpr std::string_view kBuild = "ffmpeg-n9.0.2-test-linux64-lgpl-shared-9.0";
constexpr std::string_view kRepository = "BtbN/FFmpeg-Builds";
constexpr std::string_view kTag = "autobuild-2026-09-30-13-08";

fs::path fake_converter() { return fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "fake_ffmpeg.sh"; }

using test_support::outcome;
// Accepts a Result that carries a value and drops the value, so both kinds of Result can be
// compared as plain text.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error();
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755 becomes
// 0755, while 0104755 stays visible as 04755. If stat fails, the test is marked failed and the
// zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The entries of a package that passes every check: the stand-in converter (its mode file
// choosing how it answers), the three libraries and the licence.
std::vector<FixtureEntry> package_entries(std::string_view converter_mode = "banner") {
  // Nine entries in all, from which fillers() counts on through size(). The converter carries 0755
  // because the probe has to run it.
  const std::string top(kBuild);
  return {folder_entry(top + "/"),
          folder_entry(top + "/bin/"),
          file_entry(top + "/bin/ffmpeg", read_text_file(fake_converter()), 0755),
          file_entry(top + "/bin/mode", std::string(converter_mode)),
          file_entry(top + "/lib/libavcodec.so.62", "codec"),
          file_entry(top + "/lib/libavformat.so.62", "format"),
          file_entry(top + "/lib/libavutil.so.60", "util"),
          file_entry(top + "/LICENSE.txt", "GNU LESSER GENERAL PUBLIC LICENSE"),
          file_entry(top + "/doc/ffmpeg.html", "<html></html>")};
}

// Reads the archive back as bytes, since the server sends and the pin covers the exact file
// contents.
std::string zip_of(const fs::path& where, const std::vector<FixtureEntry>& entries) {
  test::write_fixture_archive(where, FixtureArchiveKind::Zip, entries);
  return read_text_file(where);
}

// Has no leading slash, which is how serve() takes it; scripting the server or matching a seen
// request needs one in front.
std::string asset_path() { return fmt::format("{}/releases/download/{}/{}.zip", kRepository, kTag, kBuild); }
std::string asset_url() { return fmt::format("https://github.com/{}", asset_path()); }

// A stand-in publishing one media package at its release address, pinned by a test row; a data
// directory; and the installer's host over both.
struct MediaSite : test_support::InstallSite {
  // Resolved once the folder exists, because the tests compare installer paths as text and a
  // symlink in the temporary path could make them differ. tools is built from data, so data has to
  // stay declared first.
  fs::path data = [this] {
    fs::create_directories(tmp / "data");
    return *platform::canonical_path(tmp / "data");
  }();
  fs::path tools = data / "tools";
  PinTable pins;
  std::mutex command_lock;
  // Atomic, as is the counter below, because the installer can run on another thread than the test
  // that sets them.
  std::atomic<bool> recording{false};
  std::atomic<int> locate_checks{0};
  // The check that refuses, counted from 1; 0 never refuses.
  int refuse_at_check = 0;

  // Serves the zip and pins that same zip, then rebuilds pins in place. Hosts hold a pointer to
  // pins, so one made earlier sees the new table.
  void publish(const std::string& zip) {
    serve(asset_path(), zip);
    pin(pin_family::kMediaSupport, kMediaPinModel, kMediaPinFile, fmt::format("{}.zip", kBuild), zip, kRepository,
        kTag);
    pins = table();
  }
  // Returns the bytes so that a test can script damaged or slowed copies of the pinned package.
  std::string publish_package(std::vector<FixtureEntry> entries = package_entries()) {
    const std::string zip = zip_of(tmp / "package.zip", entries);
    publish(zip);
    return zip;
  }

  // Points back into the site through pins and the two callbacks, so the site must outlive the
  // host and an install that uses it.
  MediaInstallHost host() {
    MediaInstallHost h;
    h.data_dir = data;
    h.endpoints = endpoints();
    h.pins = &pins;
    h.probe_deadline = 10s;
    // Holds the mutex for as long as the work runs. The work must not ask for the lock again, as
    // std::mutex is not recursive.
    h.with_command_lock = [this](const std::function<Result<>()>& work) {
      std::lock_guard guard(command_lock);
      return work();
    };
    // Counts before comparing, so the first call is check 1. In an install that downloads, check 2
    // falls after the package is in its folder and before converter.json is written, which
    // TaskGuards makes use of.
    h.ensure_locate_allowed = [this]() -> Result<> {
      const int check = ++locate_checks;
      if (recording.load() || check == refuse_at_check) {
        return fail("Finish recording before locating models or the converter.");
      }
      return {};
    };
    return h;
  }

  // Counts just the requests for the package's own path; the tests compare this number to tell a
  // reuse from a fresh download.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/" + asset_path() ? 1 : 0;
    return n;
  }
  // Empty text stands for an absent file, so one comparison covers both the content and the
  // absence.
  std::string converter_json() const {
    return fs::exists(data / "converter.json") ? read_text_file(data / "converter.json") : "";
  }
  // Works through an error code, so a missing tools folder gives an empty list instead of an
  // exception. The names are sorted because directory order is unspecified, and anything left
  // behind in tools shows up among them.
  std::vector<std::string> tools_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(tools, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// converter.json holds one JSON string. The path is not escaped here, so the text matches for
// paths without quotes or backslashes.
std::string json_string(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

TEST(ModelsMediaSupport, EntryNames) {
  // A backslash counts as a separator, and empty and . parts are dropped, while a leading slash is
  // refused and so is a name with no part left. Device names match in either case and with an
  // extension too, so aux.dll and Con.txt fail, but COM10 and console.txt pass. The last row
  // states its length, 17, because the embedded zero byte would otherwise end the string at 12.
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"B/bin/ffmpeg", true},
      {"B/bin/", true},
      {"./B/./bin/ffmpeg", true},
      {"B\\bin\\ffmpeg", true},
      {"B//doc/x.html", true},
      {"B/bin/avcodec.so.62", true},
      {"B/doc/console.txt", true},
      {"B/COM10", true},
      {"", false},
      {"/", false},
      {".", false},
      {"B/../etc/passwd", false},
      {"B/bin/..", false},
      {"/B/bin/ffmpeg", false},
      {"\\B\\bin\\ffmpeg", false},
      {"C:/B/bin/ffmpeg", false},
      {"C:B/bin", false},
      {"B/bin/aux.dll", false},
      {"B/bin/AUX", false},
      {"B/Con.txt", false},
      {"B/nul", false},
      {"B/lpt1.log", false},
      {"B/com9", false},
      {"B/bin/ffmpeg.", false},
      {"B/bin/ffmpeg ", false},
      {"B/a<b", false},
      {"B/a>b", false},
      {"B/a:b", false},
      {"B/a\"b", false},
      {"B/a|b", false},
      {"B/a?b", false},
      {"B/a*b", false},
      {std::string("B/a\x1f" "b"), false},
      {std::string("B/a\tb"), false},
      {std::string("B/bin/ffmpeg\0.txt", 17), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_entry_parts(c.name).has_value(), c.safe) << '"' << c.name << '"';
  }
  // Four separators of two kinds and a leading . come down to three parts.
  EXPECT_EQ(*media_entry_parts("./B\\bin//ffmpeg"), (std::vector<std::string>{"B", "bin", "ffmpeg"}));
}

TEST(ModelsMediaSupport, UnpackRules) {
  test::TempDir tmp;
  const std::string top(kBuild);
  // Puts the extra entries after the nine good ones, so a refusal is due to the extra entry and
  // not to the package around it.
  const auto with = [](std::vector<FixtureEntry> extra) {
    std::vector<FixtureEntry> entries = package_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Tops the package up to count entries: for 2000 it adds f9 to f1999, which is 1991 files.
  // Starting at the current size makes the total come out exactly.
  const auto fillers = [&](int count) {
    std::vector<FixtureEntry> entries = package_entries();
    for (int i = static_cast<int>(entries.size()); i < count; ++i) {
      entries.push_back(file_entry(fmt::format("{}/share/f{}", top, i), "x"));
    }
    return entries;
  };
  FixtureEntry huge = file_entry(top + "/share/huge.bin", "");
  // With the package's own 63 bytes the declared total is 536,870,913: one past 512 MiB.
  std::uint64_t own = 0;
  for (const FixtureEntry& e : package_entries()) own += e.data.size();
  huge.zero_bytes = kMaxMediaBytes + 1 - own;

  const std::string unsafe = "The media package contains an unsafe path.";
  const std::string unexpected = "The media package contains unexpected files.";
  // The 2,000 and 2,001 rows fix the entry limit as inclusive. The -extra row shows that the first
  // part has to equal the build name, not just begin with it. The link is refused although its
  // target lies inside the package.
  const struct {
    const char* what;
    std::vector<FixtureEntry> entries;
    std::string result;
  } cases[] = {
      {"the release layout", package_entries(), "ok"},
      {"backslashes", with({file_entry(top + "\\doc\\notes.txt", "n")}), "ok"},
      {"2,000 entries", fillers(2000), "ok"},
      {"2,001 entries", fillers(2001), "The media package contains more files than expected."},
      {"a .. part", with({file_entry(top + "/../evil", "x")}), unsafe},
      {"aux.dll in bin", with({file_entry(top + "/bin/aux.dll", "x")}), unsafe},
      {"a trailing dot", with({file_entry(top + "/doc/readme.", "x")}), unsafe},
      {"a <", with({file_entry(top + "/doc/a<b", "x")}), unsafe},
      {"a drive", with({file_entry("C:/" + top + "/x", "x")}), unsafe},
      {"an entry outside B", with({file_entry("other/README", "x")}), unexpected},
      {"a second top folder named like B", with({file_entry(top + "-extra/x", "x")}), unexpected},
      {"a file at the top", with({file_entry("LICENSE", "x")}), unexpected},
      {"a link", with({test::symlink_entry(top + "/bin/ffprobe", "ffmpeg")}),
       "The media package contains links, which are not installed."},
      {"536,870,913 bytes declared", with({huge}), "The media package is larger than expected."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = tmp / fmt::format("case{}.zip", n);
    // n goes up here, after the archive name was made, so case0.zip is unpacked into staging0.
    const fs::path staging = tmp / fmt::format("staging{}", n++);
    fs::create_directories(staging);
    test::write_fixture_archive(archive, FixtureArchiveKind::Zip, c.entries);
    EXPECT_EQ(outcome(unpack_media_package(archive, staging, kBuild)), c.result);
    if (c.result != "ok") {
      // Nothing of a refused entry is written; the installer removes the rest with the staging folder.
      EXPECT_FALSE(fs::exists(staging / top / "doc" / "a<b"));
      EXPECT_FALSE(fs::exists(tmp / "evil"));
    }
    fs::remove(archive);
  }

  // What an accepted package leaves: the converter runnable, modes masked by 0755.
  const fs::path staging = tmp / "modes";
  fs::create_directories(staging);
  std::vector<FixtureEntry> entries = package_entries();
  // 0777 & 0755 gives 0755, and so does 04755 & 0755: write access for group and others is lost
  // here, and the setuid bit in the next entry.
  entries.push_back(file_entry(top + "/bin/wide-open", "x", 0777));
  entries.push_back(file_entry(top + "/bin/setuid", "x", 04755));
  test::write_fixture_archive(tmp / "modes.zip", FixtureArchiveKind::Zip, entries);
  ASSERT_EQ(outcome(unpack_media_package(tmp / "modes.zip", staging, kBuild)), "ok");
  EXPECT_EQ(mode_of(staging / top / "bin" / "ffmpeg"), 0755u);
  // The 0755 mask takes bits away and adds none, so a library does not become executable.
  EXPECT_EQ(mode_of(staging / top / "lib" / "libavcodec.so.62"), 0644u);
  EXPECT_EQ(mode_of(staging / top / "bin" / "wide-open"), 0755u);
  EXPECT_EQ(mode_of(staging / top / "bin" / "setuid"), 0755u);
  EXPECT_EQ(read_text_file(staging / top / "lib" / "libavutil.so.60"), "util");

  // Damaged archives.
  write_text_file(tmp / "not.zip", "this is no archive");
  // Just the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(outcome(unpack_media_package(tmp / "not.zip", staging, kBuild))
                  .starts_with("The downloaded package is not a readable archive: "));
  EXPECT_TRUE(outcome(unpack_media_package(tmp / "absent.zip", staging, kBuild))
                  .starts_with("The downloaded package could not be opened: "));
}

TEST(ModelsMediaSupport, PackageFileChecks) {
  test::TempDir tmp;
  // Builds a small folder that passes, so a case that changes one thing shows what that one thing
  // does. One-letter files are enough, since check_media_files looks at the files and does not run
  // the converter.
  const auto layout = [&](const fs::path& p) {
    fs::create_directories(p / "bin");
    fs::create_directories(p / "lib");
    write_text_file(p / "bin" / "ffmpeg", "x");
    write_text_file(p / "lib" / "libavcodec.so.62", "x");
    write_text_file(p / "lib" / "libavformat.so.62", "x");
    write_text_file(p / "lib" / "libavutil.so.60", "x");
    write_text_file(p / "LICENSE.txt", "x");
  };
  const std::string no_converter = "The media package did not contain the expected converter.";
  const std::string no_libraries = "The media package is missing its shared libraries.";
  // The licence may be license.md as well as LICENSE.txt, and a library may carry its version or
  // not. The Windows name does not count as a library here, and a folder with the right name
  // counts as neither converter nor library.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string result;
  } cases[] = {
      {"complete", [](const fs::path&) {}, "ok"},
      {"a licence in lower case", [](const fs::path& p) { fs::rename(p / "LICENSE.txt", p / "license.md"); }, "ok"},
      {"the bare library names", [](const fs::path& p) { fs::rename(p / "lib/libavutil.so.60", p / "lib/libavutil.so"); },
       "ok"},
      {"no converter", [](const fs::path& p) { fs::remove(p / "bin/ffmpeg"); }, no_converter},
      {"a folder as the converter",
       [](const fs::path& p) {
         // The name stays and the kind changes, which shows that existence alone is not enough.
         fs::remove(p / "bin/ffmpeg");
         fs::create_directory(p / "bin/ffmpeg");
       },
       no_converter},
      {"no libavutil", [](const fs::path& p) { fs::remove(p / "lib/libavutil.so.60"); }, no_libraries},
      {"a Windows library name", [](const fs::path& p) { fs::rename(p / "lib/libavformat.so.62", p / "lib/avformat-62.dll"); },
       no_libraries},
      {"a folder named like a library",
       [](const fs::path& p) {
         fs::remove(p / "lib/libavcodec.so.62");
         fs::create_directory(p / "lib/libavcodec.so.62");
       },
       no_libraries},
      {"no licence", [](const fs::path& p) { fs::remove(p / "LICENSE.txt"); },
       "The media package is missing its license text."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, because the changes would otherwise pile up.
    const fs::path p = tmp / fmt::format("p{}", n++);
    layout(p);
    c.change(p);
    EXPECT_EQ(outcome(check_media_files(p)), c.result);
  }
  const fs::path no_lib = tmp / "no-lib";
  layout(no_lib);
  // With the lib folder itself gone, the refusal says the check could not be made, unlike a lib
  // folder that merely lacks a library.
  fs::remove_all(no_lib / "lib");
  EXPECT_TRUE(outcome(check_media_files(no_lib)).starts_with("The unpacked converter could not be checked: "));
}

TEST(ModelsMediaSupport, ConverterProbe) {
  test::TempDir tmp;
  // Gives each mode its own bin folder, where the script finds its mode file and leaves its log.
  // copy_file carries over the execute permission, without which the probe could not start it.
  const auto converter = [&](std::string_view mode) {
    const fs::path bin = tmp / std::string(mode) / "bin";
    fs::create_directories(bin);
    fs::copy_file(fake_converter(), bin / "ffmpeg");
    write_text_file(bin / "mode", mode);
    return bin / "ffmpeg";
  };
  const std::string not_ffmpeg = "The downloaded file is not a working FFmpeg. Nothing was installed.";
  // Two failures are told apart: a converter that does not identify itself as expected gets one
  // message, and the fail mode gets another.
  const struct {
    std::string mode;
    std::string result;
  } cases[] = {
      {"banner", "ok"},
      {"silent", not_ffmpeg},
      {"fail", "The downloaded converter did not run correctly. Nothing was installed."},
      {"late-banner", not_ffmpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path program = converter(c.mode);
    EXPECT_EQ(outcome(probe_converter_version(program)), c.result);
    // One line means one start, with -version as the sole argument.
    EXPECT_EQ(read_text_file(program.parent_path() / "calls.log"), "-version\n");
  }

  // A converter that never answers is stopped at the deadline, its process gone.
  const fs::path hanging = converter("hang");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(probe_converter_version(hanging, 500ms)),
            "The downloaded converter took too long to answer. Nothing was installed.");
  // A wide bound for a 500 ms deadline: it catches a probe that goes on waiting for the converter,
  // without depending on a fast machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The script records its process id before it hangs, which lets the test ask about that very
  // process.
  const int pid = std::stoi(read_text_file(hanging.parent_path() / "pid"));
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_is_alive(pid); }, 10s));

  EXPECT_TRUE(outcome(probe_converter_version(tmp / "absent" / "ffmpeg"))
                  .starts_with("The downloaded converter could not be started: "));
}

TEST(ModelsMediaSupport, PackageAddressAndRedirects) {
  // The production addresses are built and compared as text in this test; nothing is downloaded
  // from them.
  const DownloadEndpoints endpoints = production_download_endpoints();
  // This build's own table pins only the Windows build, which it never fetches.
  EXPECT_EQ(outcome(media_package(embedded_pin_table(), endpoints)),
            "The media support download is unavailable: its pinned checksum is not recorded.");

  MediaSite site;
  site.publish_package();
  // The address is put together from the pin's repository, tag and file name, and build_name is
  // the file name without .zip.
  auto package = media_package(site.pins, endpoints);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->url, asset_url());
  EXPECT_EQ(package->build_name, kBuild);
  EXPECT_EQ(package->build_scripts_url, "https://github.com/BtbN/FFmpeg-Builds");

  // Host and scheme both have to fit: bare githubusercontent.com, a longer name that begins with
  // github.com, and plain http are all refused. The count is a separate limit, with 4 followed and
  // 5 refused for the same host.
  const struct {
    std::string url;
    std::size_t requested;
    bool follow;
  } cases[] = {
      {"https://github.com/x", 1, true},
      {"https://objects.githubusercontent.com/x", 4, true},
      {"https://objects.githubusercontent.com/x", 5, false},
      {"https://downloads.voxtane.app/ffmpeg.zip", 2, true},
      {"https://voxtane.app/ffmpeg.zip", 2, false},
      {"https://githubusercontent.com/x", 1, false},
      {"https://github.com.evil.example/x", 1, false},
      {"http://github.com/x", 1, false},
      {"https://huggingface.co/x", 1, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(media_redirect_policy(endpoints, *parsed, c.requested), c.follow) << c.url << " " << c.requested;
  }
}

// One site is used throughout, and each stage starts from the files the one before it left: a
// clean install, a reuse, a repair, a reuse of the repair, and a repair that no longer counts. At
// the end of these stages downloads() stands at 1, 1, 2, 2 and 3.
TEST(ModelsMediaSupport, InstallsFindsItAgainAndRepairs) {
  MediaSite site;
  site.publish_package();
  const MediaInstallHost host = site.host();

  auto installed = install_media_package(host);
  ASSERT_TRUE(installed) << installed.error();
  const fs::path folder = site.tools / kBuild;
  EXPECT_EQ(*installed, folder / "bin" / "ffmpeg");
  EXPECT_EQ(mode_of(*installed), 0755u);
  EXPECT_EQ(site.converter_json(), json_string(*installed));
  // A single entry proves that no staging folder or archive was left beside the package.
  EXPECT_EQ(site.tools_entries(), std::vector<std::string>{std::string(kBuild)});
  EXPECT_EQ(read_text_file(folder / "doc" / "ffmpeg.html"), "<html></html>");
  EXPECT_FALSE(fs::exists(folder / "package.zip"));

  const std::string provenance = read_text_file(folder / "PROVENANCE.txt");
  const std::string expected_start = fmt::format(
      "Voxtane media support\nPackage: {}\nDownloaded: {}\nSHA-256: {}\n"
      "Build scripts: https://github.com/BtbN/FFmpeg-Builds\n"
      "License: LGPL-3.0-or-later. See LICENSE.txt and doc/ in this folder; https://ffmpeg.org/legal.html\n"
      "Installed: ",
      kBuild, asset_url(), media_package(site.pins, host.endpoints)->sha256);
  // The install time differs from run to run, so the test fixes the text up to it, then the number
  // of lines and the closing Z.
  EXPECT_TRUE(provenance.starts_with(expected_start)) << provenance;
  EXPECT_EQ(std::count(provenance.begin(), provenance.end(), '\n'), 7);
  EXPECT_TRUE(provenance.ends_with("Z\n")) << provenance;
  EXPECT_EQ(site.downloads(), 1u);
  // One plain GET: our user agent, no Accept header of its own.
  const test::SeenRequest request = site.server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.headers.at("user-agent"), "Voxtane/0.28.8");
  // Passes when the header is absent as well, since the empty string differs from the compared
  // value too.
  EXPECT_NE(request.headers.count("accept") ? request.headers.at("accept") : "", "application/octet-stream");

  // A working installation is probed again and saved, never downloaded.
  fs::remove(site.data / "converter.json");
  ASSERT_EQ(outcome(install_media_package(host)), "ok");
  EXPECT_EQ(site.converter_json(), json_string(folder / "bin" / "ffmpeg"));
  EXPECT_EQ(site.downloads(), 1u);
  // One line comes from the first install's probe and one from this one, so neither install
  // started the converter twice.
  EXPECT_EQ(read_text_file(folder / "bin" / "calls.log"), "-version\n-version\n");

  // tools/B broken: a fresh download beside it, and the next call finds the repair.
  fs::remove(folder / "LICENSE.txt");
  auto repaired = install_media_package(host);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(site.downloads(), 2u);
  // The path ends in bin/ffmpeg, so the package folder is two levels above the program.
  const std::string repair_name = repaired->parent_path().parent_path().filename().string();
  EXPECT_TRUE(repair_name.starts_with(fmt::format("{}-repair-", kBuild))) << repair_name;
  // 8 is the length of -repair- and 36 that of the suffix after it; with the 42 characters of
  // kBuild the name has 86.
  EXPECT_EQ(repair_name.size(), kBuild.size() + 8 + 36);
  EXPECT_EQ(*repaired, site.tools / repair_name / "bin" / "ffmpeg");
  EXPECT_EQ(site.converter_json(), json_string(*repaired));
  EXPECT_EQ(site.tools_entries(), (std::vector<std::string>{std::string(kBuild), repair_name}));
  // The broken folder is left as it was, not mended in place.
  EXPECT_FALSE(fs::exists(folder / "LICENSE.txt"));

  ASSERT_EQ(outcome(install_media_package(host)), "ok");
  EXPECT_EQ(site.downloads(), 2u);
  EXPECT_EQ(site.converter_json(), json_string(*repaired));
  EXPECT_EQ(site.tools_entries().size(), 2u);

  // "converter.json" naming a folder that is no repair of B is not taken as one.
  const fs::path elsewhere = site.tools / "elsewhere";
  // The renamed folder still holds a working package and converter.json will point at it, so its
  // name is what disqualifies it. With the original folder still broken, a third download follows.
  fs::rename(site.tools / repair_name, elsewhere);
  write_text_file(site.data / "converter.json", json_string(elsewhere / "bin" / "ffmpeg"));
  ASSERT_EQ(outcome(install_media_package(host)), "ok");
  EXPECT_EQ(site.downloads(), 3u);
}

TEST(ModelsMediaSupport, RefusedPackagesLeaveNothingBehind) {
  MediaSite site;
  const std::string zip = site.publish_package();
  // Writes the whole response by hand, so the length line can disagree with the pin or be left
  // out. Without it, closing the connection marks the end of the body, and the installer has to go
  // by the bytes it receives.
  const auto raw = [](std::string_view length_line, std::string_view body) {
    return fmt::format("HTTP/1.1 200 OK\r\n{}Connection: close\r\n\r\n{}", length_line, body);
  };
  const std::string length = fmt::format("Content-Length: {}\r\n", zip.size());
  // The body sent with this line is one byte short as well, so the response agrees with itself and
  // contradicts just the pinned size.
  const std::string one_short = fmt::format("Content-Length: {}\r\n", zip.size() - 1);
  std::string damaged = zip;
  // Flips one bit in the middle: the size stays right and the checksum does not.
  damaged[damaged.size() / 2] ^= 0x20;

  const struct {
    const char* what;
    std::string response;
    std::string result;
  } cases[] = {
      {"the package", raw(length, zip), "ok"},
      {"an announced length one short", raw(one_short, zip.substr(1)),
       "The server offered an unexpected download size. Check the pinned package details."},
      {"a body one byte long", raw("", zip + "!"), "The media support download was larger than the pinned package."},
      {"a body one byte short", raw("", zip.substr(1)), "The media support download was incomplete. Try again."},
      {"another digest", raw(length, damaged),
       "The downloaded media package did not match its pinned checksum. Nothing was installed; try again."},
      {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       fmt::format("The media support download was refused: HTTP status 404 Not Found for {}", asset_url())},
      {"a redirect elsewhere",
       "HTTP/1.1 302 Found\r\nLocation: https://mirror.example/ffmpeg.zip\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "The download was redirected to a host Voxtane does not trust. Nothing was installed."},
  };
  MediaInstallHost host = site.host();
  // The handwritten responses are served at an endpoint of their own, so the host's connections
  // are turned there.
  host.endpoints.http.connect_to = {site.server.raw_connect_to()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the package from the first case would be found again and the later cases would
    // not download.
    fs::remove_all(site.tools);
    // A refused install has to leave the earlier choice alone, so there must be one to compare
    // with.
    write_text_file(site.data / "converter.json", "\"/earlier/ffmpeg\"");
    site.server.script_raw("/" + asset_path(), c.response);
    EXPECT_EQ(outcome(install_media_package(host)), c.result);
    if (c.result == "ok") {
      EXPECT_EQ(site.tools_entries(), std::vector<std::string>{std::string(kBuild)});
    } else {
      EXPECT_EQ(site.tools_entries(), std::vector<std::string>{});
      EXPECT_EQ(site.converter_json(), "\"/earlier/ffmpeg\"");
    }
  }

  // A package whose converter does not answer as FFmpeg is not activated.
  MediaSite silent;
  silent.publish_package(package_entries("silent"));
  EXPECT_EQ(outcome(install_media_package(silent.host())),
            "The downloaded file is not a working FFmpeg. Nothing was installed.");
  EXPECT_EQ(silent.tools_entries(), std::vector<std::string>{});
  EXPECT_EQ(silent.converter_json(), "");
}

TEST(ModelsMediaSupport, TaskGuards) {
  MediaSite site;
  const std::string zip = site.publish_package();
  ResourceManager resources;
  // Wraps an install host for the task, with a gate that lets it through. The hosts made here
  // share one ResourceManager, where the running activity is counted.
  const auto task_host = [&](MediaInstallHost install) {
    MediaSupportHost h;
    h.install = std::move(install);
    h.resources = &resources;
    h.download_gate = [] { return Result<>(); };
    return h;
  };

  // The licence gate and a running recording refuse before anything is fetched or created.
  MediaSupportHost gated = task_host(site.host());
  gated.download_gate = [] {
    return Result<>(fail("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Audio and video import in Models before downloading."));
  };
  EXPECT_EQ(outcome(install_media_support_task(gated)),
            "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Audio and video import in Models before downloading.");
  site.recording = true;
  EXPECT_EQ(outcome(install_media_support_task(task_host(site.host()))),
            "Finish recording before locating models or the converter.");
  site.recording = false;
  EXPECT_FALSE(fs::exists(site.tools));
  EXPECT_EQ(site.server.requests().size(), 0u);

  // A recording that begins during the download stops the install before "converter.json".
  site.locate_checks = 0;
  site.refuse_at_check = 2;
  EXPECT_EQ(outcome(install_media_support_task(task_host(site.host()))),
            "Finish recording before locating models or the converter.");
  EXPECT_EQ(site.converter_json(), "");
  // The package was already in its folder when the second check refused, and it is not taken out
  // again.
  EXPECT_TRUE(fs::exists(site.tools / kBuild / "bin" / "ffmpeg"));
  site.refuse_at_check = 0;
  // Cleared so that the next install has to download; a package found in place would not be
  // fetched, and the wait for its request would fail.
  fs::remove_all(site.tools);

  // A second install while one runs answers at once; the first goes on.
  test::ScriptedReply slow;
  slow.body = zip;
  // A third of the file each second, so about three seconds in all: a 9000 byte zip would go at
  // 3000 bytes a second. max keeps the rate from being 0.
  slow.bytes_per_second = std::max<std::uint64_t>(zip.size() / 3, 1);
  site.server.script("/" + asset_path(), slow);
  // Starts as a failure, so the check at the end cannot pass unless the thread stored a result.
  // The thread writes it, and the test reads it after join().
  Result<fs::path> first = fail("not run");
  // Earlier downloads are in the count too, so the wait below looks for one more than this.
  const std::size_t before = site.downloads();
  // If a check below ends the test early, the destructor joins the thread before the variables it
  // refers to go away.
  std::jthread runner([&] { first = install_media_support_task(task_host(site.host())); });
  // Waiting for the request makes sure the first install is under way before its flag and activity
  // are looked at.
  ASSERT_TRUE(test::wait_until([&] { return site.downloads() == before + 1; }, 30s));
  EXPECT_TRUE(media_install_running());
  EXPECT_EQ(resources.resource_state().value()->activity_count(ActivityKind::MediaSupport), 1u);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(install_media_support_task(task_host(site.host()))), std::string("Media support is already being installed."));
  // Below the roughly three seconds of the slow download: the second caller has to be answered,
  // not queued behind the first.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  runner.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(media_install_running());
  EXPECT_EQ(resources.resource_state().value()->activity_count(ActivityKind::MediaSupport), 0u);

  // An exception inside the installer still clears the flag and frees the lock.
  MediaSupportHost throwing = task_host(site.host());
  // The package from the run above is in place, so this install reaches the command lock without a
  // download, and throws there.
  throwing.install.with_command_lock = [](const std::function<Result<>()>&) -> Result<> {
    throw std::runtime_error("lock exploded");
  };
  TaskPool pool(2);
  // The pool catches the exception and reports it as false.
  EXPECT_FALSE(pool.run_and_wait("install_media_support", [&](std::stop_token) {
    (void)install_media_support_task(throwing);
  }));
  EXPECT_FALSE(media_install_running());
  EXPECT_EQ(resources.resource_state().value()->activity_count(ActivityKind::MediaSupport), 0u);
  // If the flag were still set, this would answer that media support is already being installed.
  EXPECT_EQ(outcome(install_media_support_task(task_host(site.host()))), "ok");
}

}  // namespace
}  // namespace vx::models
