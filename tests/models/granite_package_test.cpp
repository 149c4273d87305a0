/*
 * Checks the Granite package from its download tables to its installed files. The tables are held
 * to fixed counts and byte totals using an empty pin table. The graphics card rule is tried on
 * hand-built probes first and then on what a scripted nvidia-smi reports. For the file checks,
 * small fixture files are written and their sizes and digests go into a pin table made in the same
 * loop, so a package can pass without the real download. A check that is meant to pass needs that
 * same table, because the default rows hold no Granite digest.
 */
#include "models/granite_package.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/digest.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using test_support::sha256_of;
using V = VerifyOutcome;

// Writes a fixture file, creating its folders.
void put(const std::filesystem::path& path, std::string_view content) {
  // Folders that already exist are no error here, so the helper serves both to lay out new files
  // and to replace the content of one that is already there.
  std::filesystem::create_directories(path.parent_path());
  vx::test::write_text_file(path, content);
}

TEST(GranitePackageTest, DownloadsPlansAndSizes) {
  const PinTable none;
  const auto downloads = granite_downloads(none);
  ASSERT_EQ(downloads.size(), 7u);
  std::size_t plan_entries = 0;
  std::uint64_t download_bytes = 0;
  for (const auto& download : downloads) {
    plan_entries += download.plan.size();
    download_bytes += download.bytes;
    // Nothing is recorded in this table: no digest and no address.
    EXPECT_FALSE(download.sha256.has_value()) << download.name;
    EXPECT_TRUE(download.url.empty()) << download.name;
  }
  // Downloads 4 and 6 account for 9 and 3 of these entries, which leaves 2 for the other five
  // downloads together.
  EXPECT_EQ(plan_entries, 14u);
  EXPECT_EQ(downloads[0].name, "granite-speech-4.1-2b-nar-Q8_0.gguf");
  EXPECT_EQ(downloads[4].kind, GraniteArchiveKind::GzipTar);
  EXPECT_EQ(downloads[4].plan.size(), 9u);
  EXPECT_EQ(downloads[5].kind, GraniteArchiveKind::Zip);
  EXPECT_EQ(downloads[6].plan.size(), 3u);
  EXPECT_EQ(downloads[6].bytes, 567'544'208u);
  // The reported total must equal the sum of the rows. The fixed number below is still needed,
  // because a wrong size in a row could move both sides by the same amount.
  EXPECT_EQ(download_bytes, granite_download_bytes());
  EXPECT_EQ(granite_download_bytes(), 3'267'212'309u);
  // The installed size is its own figure and not the download size: here it is 222,936,359 bytes
  // larger, as some of the downloads are archives that get unpacked.
  EXPECT_EQ(granite_installed_bytes(), 3'490'148'668u);

  const auto installed = granite_installed_files(none);
  ASSERT_EQ(installed.size(), 18u);
  std::uint64_t sum = 0;
  for (const auto& file : installed) sum += file.bytes;
  EXPECT_EQ(sum, granite_installed_bytes());
  // The positions are checked too: a row inserted further up shifts these indexes and fails here,
  // even when the sizes still add up.
  EXPECT_EQ(installed[3].relative_path, "MODEL-LICENSE.txt");
  EXPECT_EQ(installed[4].relative_path, "runtime/contract.json");
  EXPECT_EQ(installed[7].relative_path, "runtime/libggml-cuda.so");
  EXPECT_EQ(installed[17].relative_path, "runtime/licenses/NVIDIA-CUBLAS-LICENSE.txt");

  // The production rows record no Granite digest, so the package can never be taken as ready.
  for (const auto& file : granite_installed_files()) EXPECT_FALSE(file.sha256.has_value()) << file.relative_path;
}

// Builds a probe with one 8 GiB card (8,589,934,592 bytes) on which only the capability and the
// driver vary. A nullopt means that the value was not reported.
HardwareProbe with_gpu(std::optional<std::string> capability, std::optional<std::string> driver) {
  HardwareProbe probe;
  probe.gpu = GpuInfo{0, 8'589'934'592, "NVIDIA", std::move(driver), std::move(capability)};
  return probe;
}

// Versions are compared part by part as whole numbers, not as decimals: 576.1 has minor 1 and
// falls below 576.02, whose minor is 2. Capability 7.5 and driver 576.02 are the lowest values
// accepted here. A value without a point is refused in both fields, but a capability then counts
// as unknown and a driver as too old.
TEST(GranitePackageTest, NvidiaRequirementInOrder) {
  struct Case {
    std::string_view name;
    HardwareProbe probe;
    std::optional<std::string_view> problem;
  };
  const Case cases[] = {
      {"no device", HardwareProbe{}, kGraniteNoDevice},
      {"no capability", with_gpu(std::nullopt, "576.02"), kGraniteCapabilityUnknown},
      {"capability without a point", with_gpu("8", "576.02"), kGraniteCapabilityUnknown},
      {"7.4 is too old", with_gpu("7.4", "580.1"), kGraniteCardTooOld},
      {"6.9 is too old", with_gpu("6.9", "580.1"), kGraniteCardTooOld},
      {"driver 576.1 has minor 1", with_gpu("7.5", "576.1"), kGraniteDriverTooOld},
      {"driver without a point", with_gpu("8.6", "577"), kGraniteDriverTooOld},
      {"no driver", with_gpu("8.6", std::nullopt), kGraniteDriverTooOld},
      {"7.5 with 576.02", with_gpu("7.5", "576.02"), std::nullopt},
      {"8.0 with 577.0", with_gpu("8.0", "577.0"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto problem = granite_gpu_problem(c.probe);
    EXPECT_EQ(problem.has_value(), c.problem.has_value());
    // Both sides must hold a value before they are dereferenced. If only one does, the line above
    // has already reported it.
    if (problem && c.problem) {
      EXPECT_EQ(*problem, *c.problem);
    }
  }
}

// The stand-in nvidia-smi, answering the device query with one scripted line.
TEST(GranitePackageTest, NvidiaRequirementThroughTheStandIn) {
  struct Case {
    std::string_view mode;
    std::string reply;
    std::optional<std::string_view> problem;
  };
  // The last two fields of a reply are the driver and the capability, so the first normal line
  // means driver 576.02 with capability 7.5. The no-compute-cap line stops after the driver, which
  // has to read as an unknown capability and not as one that is too old.
  const Case cases[] = {
      {"fail", "", kGraniteNoDevice},
      {"normal", "0, 8192, 7000, NVIDIA RTX, 576.02, 7.5\n", std::nullopt},
      {"normal", "0, 8192, 7000, NVIDIA RTX, 577.0, 7.4\n", kGraniteCardTooOld},
      {"normal", "0, 8192, 7000, NVIDIA RTX, 576.1, 8.0\n", kGraniteDriverTooOld},
      {"normal", "0, 8192, 7000, NVIDIA RTX, 577.0, 8.0\n", std::nullopt},
      {"no-compute-cap", "0, 8192, 7000, NVIDIA RTX, 577.0\n", kGraniteCapabilityUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    test::TempDir dir;
    // Each case gets its own copy of the script in its own folder, with the mode and the reply
    // beside it, so no case can see the answer of another.
    const fs::path program = dir / "nvidia-smi";
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "probe_nvidia_smi.sh", program);
    // The prober starts this file as a program, so the copy needs its execute permission.
    fs::permissions(program, fs::perms::owner_all);
    put(dir / "mode", c.mode);
    put(dir / "reply", c.reply);
    ProbeSources sources;
    sources.nvidia_smi = program;
    HardwareProber prober(sources);
    const auto problem = granite_gpu_problem(prober.probe_nvidia_gpus());
    EXPECT_EQ(problem.has_value(), c.problem.has_value());
    if (problem && c.problem) {
      EXPECT_EQ(*problem, *c.problem);
    }
  }
}

// A package laid out with small files whose identities a test pin table records.
class GranitePackage {
 public:
  // The empty table is passed because only the paths are wanted from the list. Sizes and digests
  // come from the short contents written here: MODEL-CARD.md holds "granite MODEL-CARD.md" and is
  // recorded with 21 bytes. Each content includes its own path, so no two files share a digest.
  GranitePackage() {
    std::string rows(kPinTableHeader);
    rows += "\n";
    for (const auto& file : granite_installed_files(PinTable{})) {
      const std::string content = "granite " + file.relative_path;
      put(package / file.relative_path, content);
      // The empty columns keep their tabs, so that the size and the digest stay under the headings
      // they belong to.
      rows += fmt::format("granite\t{}\t{}\t\t{}\t{}\t\t\n", kGraniteModelId, file.relative_path, content.size(),
                          sha256_of(content));
    }
    pins = PinTable::parse(rows).value();
  }

  // The order of these members matters: models is built from dir and package from models, and
  // members are initialised in the order they are declared.
  test::TempDir dir;
  fs::path models = dir.path();
  fs::path package = granite_model_dir(models);
  PinTable pins;
};

// Each case changes a complete package in one way, and the walk, the readiness state and the full
// check must then agree on it. Extra files are refused inside the runtime folder only; one at the
// top of the package changes nothing.
TEST(GranitePackageTest, RuntimeWalkAndReadiness) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& package)> change;
    std::optional<std::string_view> walk_error;  // none: the walk passes
  };
  const Case cases[] = {
      {"the package as installed", [](const fs::path&) {}, std::nullopt},
      {"an extra file at the top", [](const fs::path& p) { put(p / "notes.txt", "x"); }, std::nullopt},
      {"an extra log file", [](const fs::path& p) { put(p / "runtime" / "run.log", "x"); },
       "Granite's runtime contains an unexpected file. Reinstall it from Models."},
      {"an extra empty folder", [](const fs::path& p) { fs::create_directory(p / "runtime" / "cache"); },
       "Granite's runtime contains an unexpected folder. Reinstall it from Models."},
      {"a link in place of a library",
       [](const fs::path& p) {
         fs::remove(p / "runtime" / "libggml.so");
         // The link leads to a file that exists, so it is the link itself that the walk refuses
         // and not a missing target.
         fs::create_symlink(p / "MODEL-CARD.md", p / "runtime" / "libggml.so");
       },
       "Granite's runtime contains an unexpected file. Reinstall it from Models."},
      {"a linked licence folder",
       [](const fs::path& p) {
         // The licences are all still reachable through the link, so a walk that followed it would
         // find nothing wrong. A link to a folder is reported as an unexpected file, not as an
         // unexpected folder.
         fs::rename(p / "runtime" / "licenses", p / "elsewhere");
         fs::create_directory_symlink(p / "elsewhere", p / "runtime" / "licenses");
       },
       "Granite's runtime contains an unexpected file. Reinstall it from Models."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Made anew for each case, so that one change does not carry over into the next.
    GranitePackage fixture;
    c.change(fixture.package);
    const auto installed = granite_installed_files(fixture.pins);
    const auto walk = check_granite_runtime_files(fixture.package, installed);
    EXPECT_EQ(walk.has_value(), !c.walk_error.has_value());
    if (!walk && c.walk_error) {
      EXPECT_EQ(walk.error(), *c.walk_error);
    }

    ModelVerifier verifier;
    const PinTables tables;
    ModelReadiness readiness(tables, verifier);
    // In the foreground the verdict is had now.
    EXPECT_EQ(granite_model_state(readiness, fixture.models, true, fixture.pins), c.walk_error ? V::Missing : V::Ready);
    const std::atomic<bool> cancel = false;
    const auto full = check_granite_model_files(fixture.package, cancel, fixture.pins);
    EXPECT_EQ(full.has_value(), !c.walk_error.has_value());
  }
}

TEST(GranitePackageTest, MissingPiecesAndCancel) {
  {
    GranitePackage fixture;
    fs::remove_all(fixture.package / "runtime");
    ModelVerifier verifier;
    const PinTables tables;
    ModelReadiness readiness(tables, verifier);
    EXPECT_EQ(granite_model_state(readiness, fixture.models, true, fixture.pins), V::Missing);
    const auto walk = check_granite_runtime_files(fixture.package, granite_installed_files(fixture.pins));
    ASSERT_FALSE(walk);
    EXPECT_TRUE(walk.error().starts_with("Cannot read Granite's runtime: ")) << walk.error();
  }
  {
    GranitePackage fixture;
    // The new content is as long as the recorded one, 31 bytes, and differs in one letter. The
    // size still fits, so only the digest can show the damage.
    put(fixture.package / "runtime" / "libggml-cuda.so", "granite runtime/libggml-cudX.so");
    const std::atomic<bool> cancel = false;
    EXPECT_EQ(check_granite_model_files(fixture.package, cancel, fixture.pins).error(),
              "Granite's runtime/libggml-cuda.so is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.");
    // Two files are wrong now and the message names this one, so the check stops at the first bad
    // file it comes to in its list.
    fs::remove(fixture.package / "MODEL-CARD.md");
    EXPECT_EQ(check_granite_model_files(fixture.package, cancel, fixture.pins).error(),
              "Granite's MODEL-CARD.md is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.");
    // The package is still damaged, yet the cancel is what gets reported: the flag is read before
    // a bad file can end the check.
    const std::atomic<bool> cancelled = true;
    EXPECT_EQ(check_granite_model_files(fixture.package, cancelled, fixture.pins).error(), "Install cancelled.");
  }
  {
    // Without a package folder there is nothing to check.
    test::TempDir empty;
    ModelVerifier verifier;
    const PinTables tables;
    ModelReadiness readiness(tables, verifier);
    // Here the foreground flag is false, and Missing still comes back from this first call.
    EXPECT_EQ(granite_model_state(readiness, empty.path(), false), V::Missing);
  }
}

}  // namespace
}  // namespace vx::models
