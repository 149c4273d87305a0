/*
 * Exercises the installers of the CPU and CUDA speech runtimes against a local download site built
 * from fixture archives. A test publishes archives and pins on an InstallSite, turns the site's
 * table into PinTables, prepares a ModelsFolder that already holds an earlier runtime, and calls
 * run_cpu or run_cuda with a cancel flag and an optional progress callback. The outcome text is
 * then compared with an exact sentence, and the target folder is examined. A successful install
 * replaces the earlier runtime as a whole, while a refusal or cancel must leave it as it was.
 * Publishing has to come before the table is taken and the install is run.
 */
#include "models/speech_runtimes.hpp"
#include "vx_test_paths.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/install_site.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/staging.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/names.hpp"
#include "support/archive_builder.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
namespace names = platform::names;
using test::FixtureArchiveKind;
using test::FixtureEntry;
using test::file_entry;
using test::folder_entry;
using test::read_text_file;
using test::write_text_file;
using test_support::InstallSite;

const fs::path kThirdParty = VX_THIRD_PARTY_DIR;
// The top folders are held as std::string so that fixture paths can be built from them with +.
const std::string kCpuTop(names::kCpuSpeechRuntimeArchiveFolder);
const std::string kCudaTop(names::kCudaSpeechRuntimeArchiveFolder);
// This name is used both to publish the archive and to find the served copy again under the site
// root, where the tests read its size.
constexpr std::string_view kCpuAsset = "sherpa-onnx-v1.13.8-linux-x64-shared-no-tts-lib.tar.bz2";
constexpr std::string_view kCudaAsset = "sherpa-onnx-v1.13.8-cuda-13.x-cudnn-9.x-onnxruntime1.28.2-linux-x64-cuda.tar.bz2";

using test_support::outcome;

// Every report, in order.
struct Reports {
  // Guards seen while the installer is reporting, whichever thread it reports from. The tests read
  // seen without the lock, which is sound only once the install has returned.
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // The returned callback captures this, so the Reports object has to stay in place and outlive
  // the install that uses it.
  RuntimeProgress callable() {
    return [this](std::uint64_t value, std::uint64_t total) {
      std::lock_guard guard(lock);
      seen.emplace_back(value, total);
    };
  }
};

// A models folder with an earlier runtime in place, whose file must survive every failure.
struct ModelsFolder {
  // The models folder that is passed to the installer and to the readiness checks; target and
  // staging both lie beneath it.
  fs::path root;
  fs::path target;
  fs::path staging;

  // The function passed in decides which runtime is under test: sherpa_runtime_dir for the CPU
  // one, gpu_runtime_dir for the CUDA one.
  ModelsFolder(const fs::path& at, fs::path (*runtime_dir)(const fs::path&)) : root(at / "models") {
    target = runtime_dir(root);
    fs::create_directories(target);
    // No runtime contains a file of this name, so its presence afterwards tells an untouched
    // folder from a replaced one.
    write_text_file(target / "earlier", "the earlier runtime");
    staging = target.parent_path() / cpu_runtime_staging_name();
    // create_directory makes a single level and fails when the parent is absent. The parent exists
    // here because the target beside it was created first, so the two steps cannot be swapped.
    fs::create_directory(staging);
  }
  // Checks the content as well as the name, so a file that was truncated or rewritten does not
  // count as kept.
  bool earlier_runtime_kept() const {
    return fs::exists(target / "earlier") && read_text_file(target / "earlier") == "the earlier runtime";
  }
  // Gives the bare names of what lies directly in the target. Directory iteration has no defined
  // order, so the names are sorted to let tests compare the whole list.
  std::vector<std::string> target_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// CPU runtime

struct CpuLibraries {
  std::string onnxruntime;
  std::string c_api;
  std::string detector;
};

// Genuine libraries and weights are needed where the installed result is opened as a shared
// library; placeholder text would pass the checksum comparison but could not be loaded.
CpuLibraries real_cpu_libraries() {
  return {read_text_file(kThirdParty / "sherpa-onnx-linux-x64" / names::kOnnxRuntimeLibrary),
          read_text_file(kThirdParty / "sherpa-onnx-linux-x64" / names::kSherpaCApiLibrary),
          read_text_file(kThirdParty / "silero-vad" / "weights" / "silero_vad.onnx")};
}

// Short strings are enough wherever the files are just copied and checked against pins. The two
// library strings are 20 bytes each, and the size limits in ArchiveEdgeCases are worked out from
// their lengths.
CpuLibraries small_cpu_libraries() { return {"onnx runtime library", "sherpa C API library", "voice detector"}; }

// The archive as the release lays it out: the top folder, its lib folder and the two libraries.
std::vector<FixtureEntry> cpu_archive_entries(const CpuLibraries& libs) {
  // The list has five entries, and ArchiveEdgeCases counts on that: it adds 27 more to reach 32.
  // It also allows for the 40 bytes of notes.txt in its size sum, so a change here has to be
  // carried over there.
  return {folder_entry(kCpuTop + "/"),
          folder_entry(kCpuTop + "/lib/"),
          file_entry(kCpuTop + "/lib/" + std::string(names::kOnnxRuntimeLibrary), libs.onnxruntime, 0755),
          file_entry(kCpuTop + "/lib/" + std::string(names::kSherpaCApiLibrary), libs.c_api, 0755),
          file_entry(kCpuTop + "/include/notes.txt", "headers are unpacked only for the checks")};
}

struct CpuRun {
  std::string result;
  bool earlier_kept = false;
  std::vector<std::string> files;
};

// Publishes the archive and the detector, pins the runtime's files, and runs the installer.
struct CpuRuntimeSite : InstallSite {
  // The pins are taken from libs and not from entries. A test can therefore pass a damaged or
  // incomplete archive while the pins still describe the proper libraries.
  void publish(const std::vector<FixtureEntry>& entries, const CpuLibraries& libs) {
    const fs::path archive = tmp / "runtime.tar.bz2";
    test::write_fixture_archive(archive, FixtureArchiveKind::TarBzip2, entries);
    release("cpu-speech-runtime", "sherpa-runtime", "runtime.tar.bz2", "v1.13.8", kCpuAsset, read_text_file(archive));
    pin("cpu-speech-runtime", "sherpa-runtime", std::string(names::kOnnxRuntimeLibrary),
        kCpuTop + "/lib/" + std::string(names::kOnnxRuntimeLibrary), libs.onnxruntime);
    pin("cpu-speech-runtime", "sherpa-runtime", std::string(names::kSherpaCApiLibrary),
        kCpuTop + "/lib/" + std::string(names::kSherpaCApiLibrary), libs.c_api);
    // The detector is a separate download in its own group, so an install fetches two files and
    // the progress total is the sum of both.
    release("speech-detector", "silero-vad", "silero_vad.onnx", "asr-models", "silero_vad.onnx", libs.detector);
  }
};

// Runs one CPU install and waits for its result. The table and pins come from the caller, which
// lets one test pass the built-in ones in place of the site's.
Result<> run_cpu(const InstallSite& site, const PinTable& table, const PinTables& pins, const ModelsFolder& folder,
                 const std::atomic<bool>& cancel, RuntimeProgress progress = {}) {
  // Kept in a named local so that it is still alive for the whole of the install call.
  const DownloadEndpoints endpoints = site.endpoints();
  return install_cpu_speech_runtime(RuntimeInstall{endpoints, table, pins, folder.staging, folder.root, folder.target,
                                                   cancel, std::move(progress)});
}

TEST(ModelsCpuSpeechRuntime, BuildsTheRuntimeFromTheRealLibraries) {
  CpuRuntimeSite site;
  const CpuLibraries libs = real_cpu_libraries();
  site.publish(cpu_archive_entries(libs), libs);
  const PinTable table = site.table();
  const PinTables pins = pin_tables_from(table);
  ModelsFolder folder(site.tmp.path(), sherpa_runtime_dir);
  std::atomic<bool> cancel = false;
  Reports reports;

  // The remaining checks read the installed files and the reports, so the test stops here if the
  // install failed.
  ASSERT_EQ(outcome(run_cpu(site, table, pins, folder, cancel, reports.callable())), "ok");

  // The list must match exactly: notes.txt was in the archive but may not reach the runtime
  // folder, and the earlier file must be gone.
  EXPECT_EQ(folder.target_files(),
            (std::vector<std::string>{std::string(names::kOnnxRuntimeLibrary), std::string(names::kSherpaCApiLibrary),
                                      "silero_vad.onnx"}));
  ModelVerifier verifier;
  const ModelReadiness readiness(pins, verifier);
  EXPECT_EQ(readiness.sherpa_runtime_state(folder.root, true), VerifyOutcome::Ready);
  // The punctuation model's ONNX Runtime is one of the runtime's files.
  EXPECT_EQ(readiness.onnx_runtime_verified(folder.root, true), VerifyOutcome::Ready);
  // Opening the installed copy shows that it is usable as a shared library from its new folder,
  // which a checksum match alone would not show.
  auto library = platform::DynamicLibrary::open(folder.target / names::kSherpaCApiLibrary);
  EXPECT_TRUE(library) << library.error();

  // Progress counts against the two pins, stays below the total until the end, then ends there.
  const std::uint64_t total = read_text_file(site.root / "k2-fsa/sherpa-onnx/releases/download/v1.13.8" / kCpuAsset).size() +
                              libs.detector.size();
  // back() on an empty vector is undefined, so the test has to stop here when nothing was
  // reported.
  ASSERT_FALSE(reports.seen.empty());
  EXPECT_EQ(reports.seen.back(), std::make_pair(total, total));
  // Compares neighbouring reports. Writing the bound as i + 1 < size() avoids the unsigned wrap
  // that size() - 1 would give for an empty list. The last report is left out of the strict
  // comparison because it alone may equal the total.
  for (std::size_t i = 0; i + 1 < reports.seen.size(); ++i) {
    EXPECT_LT(reports.seen[i].first, total);
    EXPECT_EQ(reports.seen[i].second, total);
    EXPECT_LE(reports.seen[i].first, reports.seen[i + 1].first);
  }
}

TEST(ModelsCpuSpeechRuntime, ArchiveEdgeCases) {
  const CpuLibraries libs = small_cpu_libraries();
  const std::string lib = kCpuTop + "/lib/";
  const std::string onnx = lib + std::string(names::kOnnxRuntimeLibrary);
  const std::string c_api = lib + std::string(names::kSherpaCApiLibrary);
  // Appends the extra entries after a complete, valid layout. A refusal is then caused by the
  // extras, even though both libraries have already appeared in the archive.
  const auto with = [&](std::vector<FixtureEntry> extra) {
    std::vector<FixtureEntry> entries = cpu_archive_entries(libs);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Gives each filler a distinct name and one byte of content, so that the entry count grows while
  // the size barely changes.
  const auto fillers = [&](int count) {
    std::vector<FixtureEntry> extra;
    for (int i = 0; i < count; ++i) extra.push_back(file_entry(fmt::format("{}/share/f{}", kCpuTop, i), "x"));
    return extra;
  };
  FixtureEntry big = file_entry(kCpuTop + "/share/big.bin", "");
  // The two libraries and notes.txt already add 20 + 20 + 40 = 80 bytes, so an entry as large as
  // the limit itself puts the archive 80 bytes over it.
  big.zero_bytes = kCpuRuntimeArchiveBytes;  // with the libraries, one byte too many and more
  FixtureEntry just_fits = file_entry(kCpuTop + "/share/big.bin", "");
  // Subtracting 42 leaves room for the 40 bytes of notes.txt and two more. The files then add up
  // to the limit minus 2, which must still be accepted.
  just_fits.zero_bytes = kCpuRuntimeArchiveBytes - libs.onnxruntime.size() - libs.c_api.size() - 42;

  const std::string unsafe = "The speech runtime package contains an unsafe path. Nothing was installed.";
  const std::string layout = "The speech runtime package did not match its pinned layout.";
  const std::string links = "The speech runtime package contains links, which are not installed.";
  const struct {
    const char* name;
    std::vector<FixtureEntry> entries;
    std::string result;
  } cases[] = {
      {"the release layout", cpu_archive_entries(libs), "ok"},
      {"a ./ prefix", {file_entry("./" + onnx, libs.onnxruntime), file_entry("./" + c_api, libs.c_api)}, "ok"},
      {"backslashes", {file_entry(kCpuTop + "\\lib\\" + std::string(names::kOnnxRuntimeLibrary), libs.onnxruntime),
                       file_entry(c_api, libs.c_api)}, "ok"},
      {"32 entries", with(fillers(27)), "ok"},
      {"64 MiB of files", with({just_fits}), "ok"},
      {"the 33rd entry", with(fillers(28)), "The speech runtime package contains more files than expected."},
      {"another top folder", with({file_entry("other/README.md", "x")}), layout},
      {"a file at the root", with({file_entry("README.md", "x")}), layout},
      {"..", with({file_entry(kCpuTop + "/../escape", "x")}), unsafe},
      {".. after the folder", with({file_entry(kCpuTop + "/lib/../../escape", "x")}), unsafe},
      {"an absolute path", with({file_entry("/" + kCpuTop + "/abs", "x")}), unsafe},
      {"a drive", with({file_entry("C:\\x", "x")}), unsafe},
      {"only dots", with({file_entry("./.", "x")}), unsafe},
      {"a link that is not a library", with({test::symlink_entry(kCpuTop + "/share/link", "../lib")}), links},
      {"a hard link", with({test::hardlink_entry(kCpuTop + "/share/hard", onnx)}), links},
      {"past 64 MiB", with({big}), "The speech runtime package is larger than expected."},
      {"a missing library", {file_entry(onnx, libs.onnxruntime)},
       fmt::format("Cannot copy {}: No such file or directory", names::kSherpaCApiLibrary)},
  };
  // Each case gets its own site and models folder, so nothing unpacked or installed by one case
  // can influence the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuRuntimeSite site;
    site.publish(c.entries, libs);
    const PinTable table = site.table();
    const PinTables pins = pin_tables_from(table);
    ModelsFolder folder(site.tmp.path(), sherpa_runtime_dir);
    std::atomic<bool> cancel = false;
    EXPECT_EQ(outcome(run_cpu(site, table, pins, folder, cancel)), c.result);
    if (c.result == "ok") {
      // Success means the folder was replaced and not merged: the earlier file is gone and just
      // the two libraries and the detector are there, whatever fillers the archive carried.
      EXPECT_FALSE(fs::exists(folder.target / "earlier"));
      EXPECT_EQ(folder.target_files().size(), 3u);
    } else {
      // A refusal has to leave the old file intact and also add nothing beside it, so a
      // half-finished copy into the target would fail the second check.
      EXPECT_TRUE(folder.earlier_runtime_kept());
      EXPECT_EQ(folder.target_files(), std::vector<std::string>{"earlier"});
    }
    // Nothing was unpacked outside the staging folder.
    EXPECT_FALSE(fs::exists(site.tmp / "escape"));
    // Staging and target share this parent, so an entry that climbed one level out of staging
    // would land here.
    EXPECT_FALSE(fs::exists(folder.target.parent_path() / "escape"));
  }
}

TEST(ModelsCpuSpeechRuntime, ChecksEveryFileAgainstItsPin) {
  const CpuLibraries libs = small_cpu_libraries();
  const struct {
    const char* name;
    // The runtime's own row for the detector, differing from the file the download brought.
    bool detector_row_differs;
    // The library in the archive differs from the runtime's pin.
    bool library_differs;
    std::string result;
  } cases[] = {
      {"an altered speech detector", true, false,
       "The downloaded silero_vad.onnx did not match its pinned checksum. Nothing was installed."},
      {"an altered library", false, true,
       fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.",
                   names::kOnnxRuntimeLibrary)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuRuntimeSite site;
    // The archive is built from this copy while the pins below use libs. With one "!" appended, a
    // 21-byte library meets a pin made from 20 bytes, and the install must refuse it.
    CpuLibraries archived = libs;
    if (c.library_differs) archived.onnxruntime += "!";
    test::write_fixture_archive(site.tmp / "runtime.tar.bz2", FixtureArchiveKind::TarBzip2,
                                cpu_archive_entries(archived));
    // The archive's own pin is made from the altered archive, so the download itself is accepted
    // and the mismatch is found at the level of the single library.
    site.release("cpu-speech-runtime", "sherpa-runtime", "runtime.tar.bz2", "v1.13.8", kCpuAsset,
                 read_text_file(site.tmp / "runtime.tar.bz2"));
    site.pin("cpu-speech-runtime", "sherpa-runtime", std::string(names::kOnnxRuntimeLibrary), "", libs.onnxruntime);
    site.pin("cpu-speech-runtime", "sherpa-runtime", std::string(names::kSherpaCApiLibrary), "", libs.c_api);
    // The detector's download row still matches the served file, so fetching it succeeds. This
    // additional row in the runtime's group records other bytes, and the refusal shows that the
    // runtime's own row is checked as well.
    if (c.detector_row_differs) site.pin("cpu-speech-runtime", "sherpa-runtime", "silero_vad.onnx", "", "another");
    site.release("speech-detector", "silero-vad", "silero_vad.onnx", "asr-models", "silero_vad.onnx", libs.detector);
    const PinTable table = site.table();
    const PinTables pins = pin_tables_from(table);
    ModelsFolder folder(site.tmp.path(), sherpa_runtime_dir);
    std::atomic<bool> cancel = false;
    EXPECT_EQ(outcome(run_cpu(site, table, pins, folder, cancel)), c.result);
    EXPECT_TRUE(folder.earlier_runtime_kept());
  }
}

TEST(ModelsCpuSpeechRuntime, CancelBetweenTheSteps) {
  const CpuLibraries libs = small_cpu_libraries();
  CpuRuntimeSite site;
  site.publish(cpu_archive_entries(libs), libs);
  const PinTable table = site.table();
  const PinTables pins = pin_tables_from(table);
  // The archive is one of two downloads, so a report of this value falls after the archive's bytes
  // and before those of the detector.
  const std::uint64_t archive_bytes =
      read_text_file(site.root / "k2-fsa/sherpa-onnx/releases/download/v1.13.8" / kCpuAsset).size();
  // The cancel is raised at the first report at or past this value (none: before the start).
  const std::optional<std::uint64_t> points[] = {std::nullopt, 0, archive_bytes - 1, archive_bytes};
  for (const auto& point : points) {
    SCOPED_TRACE(point ? std::to_string(*point) : "before");
    // The site is shared by all rounds, but each needs a fresh models folder. The 999 serves only
    // to name the folder of the round that has no point.
    ModelsFolder folder(site.tmp / fmt::format("at-{}", point.value_or(999)), sherpa_runtime_dir);
    // With no point the flag is already raised when the install begins; otherwise it starts
    // lowered and the callback raises it.
    std::atomic<bool> cancel = !point.has_value();
    const auto progress = [&](std::uint64_t value, std::uint64_t) {
      // Reports may skip values, so the test is "at or past" and not "equal". For archive_bytes -
      // 1 the cancel may thus come with the report of archive_bytes. Once raised, the flag is not
      // lowered again.
      if (point && value >= *point) cancel = true;
    };
    EXPECT_EQ(outcome(run_cpu(site, table, pins, folder, cancel, progress)), "Install cancelled.");
    EXPECT_TRUE(folder.earlier_runtime_kept());
  }
}

TEST(ModelsCpuSpeechRuntime, ProductionRefusesWhileTheArchiveIsNotPinned) {
  InstallSite site;
  ModelsFolder folder(site.tmp.path(), sherpa_runtime_dir);
  std::atomic<bool> cancel = false;
  // Pairs the built-in pins with the endpoints of the local site, so a download attempt would show
  // up in that server's request list.
  EXPECT_EQ(outcome(run_cpu(site, embedded_pin_table(), builtin_pins(), folder, cancel)),
            "The shared CPU runtime download is unavailable: its pinned checksum is not recorded.");
  // An empty list shows that the refusal came before anything was requested, not after a failed
  // download.
  EXPECT_TRUE(site.server.requests().empty());
  EXPECT_TRUE(folder.earlier_runtime_kept());
}

TEST(ModelsCpuSpeechRuntime, EitherVoiceDetectorIsReady) {
  // A runtime provisioned from the npm packages carries the npm Silero weights; one installed by
  // download carries the release's file. Both are the runtime's detector.
  test::TempDir tmp;
  const fs::path models = tmp / "models";
  const fs::path runtime = sherpa_runtime_dir(models);
  fs::create_directories(runtime);
  for (const NpmRuntimeFile& file : npm_runtime_files()) {
    // Files of this package are left out and the runtime must still count as ready, so the
    // readiness of the CPU speech runtime does not depend on them.
    if (file.package_dir == "onnxruntime-node") continue;
    fs::copy_file(kThirdParty / file.package_dir / file.path_in_package, runtime / file.pin.name);
  }
  ModelVerifier verifier;
  const PinTables& pins = builtin_pins();
  EXPECT_EQ(ModelReadiness(pins, verifier).sherpa_runtime_state(models, true), VerifyOutcome::Ready);
  // The same verifier is used before and after this write, so the second answer has to follow the
  // new content and not repeat the first result. A detector that matches no accepted pin makes the
  // state Missing, even though the file exists.
  write_text_file(runtime / "silero_vad.onnx", "some other file");
  EXPECT_EQ(ModelReadiness(pins, verifier).sherpa_runtime_state(models, true), VerifyOutcome::Missing);
}


// ---------------------------------------------------------------------------------------------
// CUDA runtime (fixtures with the Linux names; no GPU is needed to build the folder)

const std::vector<std::string_view> kArchiveLibraries = {names::kSherpaCApiLibrary, names::kOnnxRuntimeLibrary,
                                                         names::kOnnxRuntimeProvidersShared,
                                                         names::kOnnxRuntimeProvidersCuda};
// Together with the four libraries from the archive, these two and the ten below make the sixteen
// that an install has to deliver.
const std::vector<std::string_view> kCublasLibraries = {names::kCublas, names::kCublasLt};
const std::vector<std::string_view> kCudnnLibraries = {
    names::kCudnn,       names::kCudnnAdv,   names::kCudnnCnn,   names::kCudnnEnginesPrecompiled,
    names::kCudnnEnginesRuntimeCompiled,     names::kCudnnEnginesTensorIr,   names::kCudnnExt,
    names::kCudnnGraph,  names::kCudnnHeuristic, names::kCudnnOps};
constexpr std::string_view kCublasPath =
    "packages/f5/90/0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab/"
    "nvidia_cublas-13.7.0.27-py3-none-manylinux_2_27_x86_64.whl";
constexpr std::string_view kCudnnPath =
    "packages/d6/1f/fedcba9876543210fedcba9876543210fedcba9876543210fedcba987654/"
    "nvidia_cudnn_cu13-9.26.0.51-py3-none-manylinux_2_27_x86_64.whl";

// Derives the content from the name, so each library has different bytes. A file copied under the
// wrong name would then fail its pin.
std::string library_bytes(std::string_view name) { return fmt::format("library {}", name); }

std::vector<FixtureEntry> cuda_archive_entries() {
  // The text file and the tool are decoys that must not reach the runtime folder. With the four
  // libraries the archive has eight entries, which is where the loops in EdgeCases start counting.
  std::vector<FixtureEntry> entries = {folder_entry(kCudaTop + "/"), folder_entry(kCudaTop + "/lib/"),
                                       file_entry(kCudaTop + "/include/c-api.txt", "not a library"),
                                       file_entry(kCudaTop + "/bin/tool", "not in lib")};
  for (std::string_view name : kArchiveLibraries) {
    entries.push_back(file_entry(kCudaTop + "/lib/" + std::string(name), library_bytes(name), 0755));
  }
  return entries;
}

std::vector<FixtureEntry> wheel_entries(std::string_view prefix, const std::vector<std::string_view>& libraries) {
  // One decoy lies directly under the prefix without being a library and two lie outside it, so a
  // wheel is filtered both by folder and by file name.
  std::vector<FixtureEntry> entries = {file_entry("nvidia/__init__.py", ""),
                                       file_entry(std::string(prefix) + "README.txt", "not a library"),
                                       file_entry("nvidia-0.dist-info/RECORD", "records")};
  for (std::string_view name : libraries) {
    entries.push_back(file_entry(std::string(prefix) + std::string(name), library_bytes(name), 0755));
  }
  return entries;
}

struct CudaFixture {
  // The defaults describe a runtime that installs without error. A test copies them and alters the
  // one part it is about.
  std::vector<FixtureEntry> archive = cuda_archive_entries();
  std::vector<FixtureEntry> cublas = wheel_entries(names::kCublasWheelPrefix, kCublasLibraries);
  std::vector<FixtureEntry> cudnn = wheel_entries(names::kCudnnWheelPrefix, kCudnnLibraries);
  // Library name -> the bytes its pin records, where it differs from what the fixture ships.
  std::map<std::string, std::string> pinned_instead;
};

struct CudaRuntimeSite : InstallSite {
  void publish(const CudaFixture& f) {
    const auto bytes_of = [&](std::string_view name, FixtureArchiveKind kind, const std::vector<FixtureEntry>& entries) {
      // Leaves the archive in tmp as well as returning its bytes; published_bytes and the cancel
      // test later read the file sizes from there.
      test::write_fixture_archive(tmp / name, kind, entries);
      return read_text_file(tmp / name);
    };
    release("cuda-speech-runtime", "gpu-runtime-cuda13", "cuda.tar.bz2", "v1.13.8", kCudaAsset,
            bytes_of("cuda.tar.bz2", FixtureArchiveKind::TarBzip2, f.archive));
    package("cuda-speech-runtime", "gpu-runtime-cuda13", "cublas.whl", kCublasPath,
            bytes_of("cublas.whl", FixtureArchiveKind::Zip, f.cublas), "nvidia-cublas");
    package("cuda-speech-runtime", "gpu-runtime-cuda13", "cudnn.whl", kCudnnPath,
            bytes_of("cudnn.whl", FixtureArchiveKind::Zip, f.cudnn), "nvidia-cudnn-cu13");
    for (const auto* group : {&kArchiveLibraries, &kCublasLibraries, &kCudnnLibraries}) {
      for (std::string_view name : *group) {
        // Looks for replacement bytes for this pin. The archives are not touched by it, so an
        // entry in pinned_instead makes the shipped library differ from its record.
        const auto instead = f.pinned_instead.find(std::string(name));
        pin("cuda-speech-runtime", "gpu-runtime-cuda13", name, "",
            instead != f.pinned_instead.end() ? instead->second : library_bytes(name));
      }
    }
    // Unlike in the CPU site, the detector belongs to the same group as the runtime. Its text is
    // repeated in published_bytes, and the two have to stay equal.
    release("cuda-speech-runtime", "gpu-runtime-cuda13", "silero_vad.onnx", "asr-models", "silero_vad.onnx",
            "voice detector");
  }
  // Works only after publish, because file_size throws for a file that is absent. The sum covers
  // the three archives plus the 14 bytes of the detector, which is the total that progress is
  // measured against.
  std::uint64_t published_bytes() const {
    std::uint64_t total = 0;
    for (const char* name : {"cuda.tar.bz2", "cublas.whl", "cudnn.whl"}) total += fs::file_size(tmp / name);
    return total + std::string_view("voice detector").size();
  }
};

Result<> run_cuda(const CudaRuntimeSite& site, const ModelsFolder& folder, const std::atomic<bool>& cancel,
                  RuntimeProgress progress = {}) {
  // The table and pins are rebuilt on each call, so they reflect whatever has been published by
  // then, and they stay alive until the install returns.
  const PinTable table = site.table();
  const PinTables pins = pin_tables_from(table);
  const DownloadEndpoints endpoints = site.endpoints();
  return install_cuda_speech_runtime(RuntimeInstall{endpoints, table, pins, folder.staging, folder.root, folder.target,
                                                    cancel, std::move(progress)});
}

TEST(ModelsCudaSpeechRuntime, BuildsTheSixteenLibrariesAndTheDetector) {
  CudaRuntimeSite site;
  site.publish(CudaFixture{});
  ModelsFolder folder(site.tmp.path(), gpu_runtime_dir);
  std::atomic<bool> cancel = false;
  Reports reports;
  ASSERT_EQ(outcome(run_cuda(site, folder, cancel, reports.callable())), "ok");

  std::vector<std::string> expected = {"silero_vad.onnx"};
  for (const auto* group : {&kArchiveLibraries, &kCublasLibraries, &kCudnnLibraries}) {
    for (std::string_view name : *group) expected.emplace_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder.target_files(), expected);
  // symlink_status does not follow links, so a library installed as a link to a good file would be
  // caught here.
  for (const auto& e : fs::directory_iterator(folder.target)) EXPECT_EQ(fs::symlink_status(e.path()).type(), fs::file_type::regular);
  ModelVerifier verifier;
  const PinTables pins = pin_tables_from(site.table());
  EXPECT_EQ(ModelReadiness(pins, verifier).cuda_sherpa_runtime_state(folder.root, true), VerifyOutcome::Ready);

  const std::uint64_t total = site.published_bytes();
  ASSERT_FALSE(reports.seen.empty());
  // The install opens with a report of zero against the full total.
  // CancelBetweenEntriesAndInsideDownloads relies on this first report.
  EXPECT_EQ(reports.seen.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(reports.seen.back(), std::make_pair(total, total));
  // Equal neighbours are allowed, so a value may be reported twice, but progress may never go
  // back.
  for (std::size_t i = 0; i + 1 < reports.seen.size(); ++i) EXPECT_LE(reports.seen[i].first, reports.seen[i + 1].first);
}

TEST(ModelsCudaSpeechRuntime, EdgeCases) {
  const std::string lib = kCudaTop + "/lib/";
  const std::string unsafe = "The GPU runtime package contains an unsafe path. Nothing was installed.";
  const std::string no_file = "No such file or directory";
  // Applies one change to a fresh default fixture, so the cases stay independent of each other.
  const auto edited = [](auto edit) {
    CudaFixture f;
    edit(f);
    return f;
  };
  // For cases that need just one more archive entry. It comes last, after the valid libraries.
  const auto add = [&](FixtureEntry entry) {
    return edited([entry](CudaFixture& f) { f.archive.push_back(entry); });
  };
  // 16 MiB of zeros pack into a few KiB: far past eight times the pinned download.
  const std::string zeros(16u << 20, '\0');
  const std::string bomb = "The GPU runtime package unpacks to more than its pinned size allows. Nothing was installed.";
  const struct {
    const char* name;
    CudaFixture fixture;
    std::string result;
  } cases[] = {
      {"64 entries", edited([&](CudaFixture& f) {
         // Starts from the eight entries already present and adds 56, which gives exactly 64, the
         // highest count accepted.
         for (int i = static_cast<int>(f.archive.size()); i < 64; ++i) {
           f.archive.push_back(file_entry(fmt::format("{}/share/f{}", kCudaTop, i), "x"));
         }
       }),
       "ok"},
      {"the 65th entry", edited([&](CudaFixture& f) {
         // Adds 57 to the eight entries present, one more than the limit allows.
         for (int i = static_cast<int>(f.archive.size()); i < 65; ++i) {
           f.archive.push_back(file_entry(fmt::format("{}/share/f{}", kCudaTop, i), "x"));
         }
       }),
       "The GPU runtime package contains more files than expected."},
      {"..", add(file_entry(kCudaTop + "/lib/../../x.so", "x")), unsafe},
      {"an absolute path", add(file_entry("/" + lib + "x.so", "x")), unsafe},
      {"a drive", add(file_entry("C:\\" + kCudaTop + "\\lib\\x.so", "x")), unsafe},
      {"outside the layout", add(file_entry("README.md", "x")),
       "The GPU runtime package did not match its pinned layout."},
      {"an upper-case extension", edited([&](CudaFixture& f) {
         f.archive = cuda_archive_entries();
         // The extension is matched with regard to case, so the renamed library is passed over
         // while unpacking. The failure comes later, when the pinned name is looked for and is not
         // there.
         for (FixtureEntry& e : f.archive) {
           if (e.path == lib + std::string(names::kOnnxRuntimeLibrary)) e.path = lib + "libonnxruntime.SO";
         }
       }),
       fmt::format("Cannot copy {}: {}", names::kOnnxRuntimeLibrary, no_file)},
      {"a wheel member one folder deeper", edited([&](CudaFixture& f) {
         // Only files directly under the wheel prefix are taken. The moved library is neither
         // flattened into place nor refused while unpacking, so the copy step reports it as
         // missing.
         for (FixtureEntry& e : f.cudnn) {
           if (e.path.ends_with(names::kCudnnOps)) e.path = std::string(names::kCudnnWheelPrefix) + "sub/" + std::string(names::kCudnnOps);
         }
       }),
       fmt::format("Cannot copy {}: {}", names::kCudnnOps, no_file)},
      {"a library that differs from its pin", edited([](CudaFixture& f) {
         // The wheel still ships the usual bytes; only the recorded pin changes, so the library
         // unpacks normally and fails at the checksum.
         f.pinned_instead[std::string(names::kCudnnOps)] = "the published library";
       }),
       fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.", names::kCudnnOps)},
      // A link entry is written as an empty regular file, which its pin then refuses.
      {"a library that is a link", edited([&](CudaFixture& f) {
         for (FixtureEntry& e : f.archive) {
           if (e.path == lib + std::string(names::kOnnxRuntimeProvidersShared)) {
             e = test::symlink_entry(e.path, "/etc/passwd");
           }
         }
       }),
       fmt::format("The downloaded {} did not match its pinned checksum. Nothing was installed.",
                   names::kOnnxRuntimeProvidersShared)},
      {"a library that expands past its bound", add(file_entry(lib + "libzeros.so", zeros)), bomb},
      // Even an entry that is passed over would have to be decoded.
      {"an entry outside lib that expands past its bound", add(file_entry(kCudaTop + "/share/zeros", zeros)), bomb},
      {"a wheel that expands past its bound", edited([&](CudaFixture& f) {
         // The name ends in a version number after .so, so the bound is tried here with a
         // versioned library name in a wheel, not in the main archive.
         f.cudnn.push_back(file_entry(std::string(names::kCudnnWheelPrefix) + "libzeros.so.9", zeros));
       }),
       "The NVIDIA package unpacks to more than its pinned size allows. Nothing was installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CudaRuntimeSite site;
    site.publish(c.fixture);
    ModelsFolder folder(site.tmp.path(), gpu_runtime_dir);
    std::atomic<bool> cancel = false;
    EXPECT_EQ(outcome(run_cuda(site, folder, cancel)), c.result);
    // The successful case is left out, because there the earlier runtime is rightly gone.
    if (c.result != "ok") {
      EXPECT_TRUE(folder.earlier_runtime_kept());
      EXPECT_EQ(folder.target_files(), std::vector<std::string>{"earlier"});
    }
    // The iterator throws when its folder does not exist, so this also requires the installer to
    // leave the staging folder in place, after success as well as after failure.
    for (const auto& e : fs::recursive_directory_iterator(folder.staging)) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
      // Nothing unpacked comes near the size of a bomb.
      const std::string name = e.path().filename().string();
      // The downloads themselves are kept in staging and are exempt from the bound. Anything else
      // is unpacked output and must stay below 1 MiB, a sixteenth of what the zeros would fill.
      if (e.is_regular_file() && name != "cuda.tar.bz2" && !name.ends_with(".whl")) {
        EXPECT_LT(e.file_size(), 1u << 20) << e.path();
      }
    }
  }
}

TEST(ModelsCudaSpeechRuntime, CancelBetweenEntriesAndInsideDownloads) {
  CudaRuntimeSite site;
  site.publish(CudaFixture{});
  const std::uint64_t archive_bytes = fs::file_size(site.tmp / "cuda.tar.bz2");
  // The points are the first report after the opening one, the moment the archive's size is
  // reached, and the first report beyond it, when the remaining packages are still outstanding.
  for (const std::uint64_t point : {std::uint64_t{0}, archive_bytes, archive_bytes + 1}) {
    SCOPED_TRACE(point);
    ModelsFolder folder(site.tmp / fmt::format("at-{}", point), gpu_runtime_dir);
    std::atomic<bool> cancel = false;
    bool seen_start = false;
    const auto progress = [&](std::uint64_t value, std::uint64_t) {
      // The first report (0) opens the install; the cancel comes at the chosen point after it.
      if (seen_start && value >= point) cancel = true;
      seen_start = true;
    };
    // The CUDA installer words its cancel differently from the CPU one, which answers "Install
    // cancelled."
    EXPECT_EQ(outcome(run_cuda(site, folder, cancel, progress)), "Transcription cancelled.");
    EXPECT_TRUE(folder.earlier_runtime_kept());
  }
}

TEST(ModelsCudaSpeechRuntime, WheelsThatCannotBeRead) {
  test::TempDir tmp;
  std::atomic<bool> cancel = false;
  // A file that cannot be opened is reported with the system's reason, apart from the next case,
  // where the file opens but is not a wheel.
  EXPECT_EQ(outcome(extract_nvidia_wheel(tmp / "absent.whl", tmp.path(), names::kCudnnWheelPrefix, cancel)),
            "The NVIDIA package could not be opened: No such file or directory");
  write_text_file(tmp / "text.whl", std::string(2048, 't'));
  // Only the beginning is compared, so the detail that follows the colon is free to vary.
  EXPECT_THAT(outcome(extract_nvidia_wheel(tmp / "text.whl", tmp.path(), names::kCudnnWheelPrefix, cancel)),
              testing::StartsWith("The NVIDIA package is not a readable wheel: "));
  test::write_fixture_archive(tmp / "ok.whl", FixtureArchiveKind::Zip,
                              wheel_entries(names::kCublasWheelPrefix, kCublasLibraries));
  ASSERT_EQ(outcome(extract_nvidia_wheel(tmp / "ok.whl", tmp.path(), names::kCublasWheelPrefix, cancel)), "ok");
  // The library lands in a wheel-cublas folder below the given one, with the wheel's own prefix
  // removed from its path.
  EXPECT_EQ(read_text_file(tmp / "wheel-cublas" / names::kCublas), library_bytes(names::kCublas));
  EXPECT_FALSE(fs::exists(tmp / "wheel-cublas" / "README.txt"));
  // The same wheel was just unpacked without error, so the raised flag alone accounts for the
  // different outcome, even with the earlier output still in place.
  cancel = true;
  EXPECT_EQ(outcome(extract_nvidia_wheel(tmp / "ok.whl", tmp.path(), names::kCublasWheelPrefix, cancel)),
            "Transcription cancelled.");
}

}  // namespace
}  // namespace vx::models
