// The Ternary Bonsai 2 install against a local HTTPS stand-in: PrismML's two runtime ZIPs, built
// at test time, unpacked into one runtime folder, then the model file; its unsafe archives, its
// missing server, its disk rule and a model changed after its download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/bonsai_install.hpp"
#include "models/estimates.hpp"
#include "models/install_plan.hpp"
#include "models/install_state.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "platform/names.hpp"
#include "install_site.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
namespace names = platform::names;

// This revision goes into both the model's published address and the on-disk path
// AFailingModelStepLeavesTheEarlierRuntimeByteIdentical rebuilds. The two must agree, or that test
// would alter a file the server never sends.
constexpr std::string_view kRevision = "3907dc1658db1f78a9826bf8d5bcb8dc65db0d46";
constexpr std::string_view kTag = "prism-b10683-d8f26ee";
constexpr std::string_view kRepository = "PrismML-Eng/llama.cpp";
constexpr std::string_view kServerScript = "#!/bin/sh\necho prism\n";

using test_support::outcome;

using test_support::entries_named;

// The 07777 mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so a
// file left at 04755 does not compare equal to 0755. A path that cannot be read gives 0, which
// none of the expected modes here match.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The runtime's two archives as PrismML publishes them: the server and a library in the first,
// the CUDA runtime in the second, which also carries a newer copy of one file of the first.
std::vector<test::FixtureEntry> runtime_entries() {
  // Each entry sets up a later check: the server is packed as 04755 to show that the setuid bit is
  // dropped, the library uses a backslash to show that the name is split into folders, and
  // libggml-cuda.so holds text the second archive must overwrite.
  return {test::folder_entry("lib/"),
          test::file_entry(std::string(names::kLlamaServer), std::string(kServerScript), 04755),
          test::file_entry("lib\\libllama.so", "llama-lib"), test::file_entry("libggml-cuda.so", "old-cuda")};
}
std::vector<test::FixtureEntry> cuda_entries() {
  return {test::file_entry("libcudart.so.13", "cudart-lib", 0755), test::file_entry("libggml-cuda.so", "new-cuda")};
}

// One rig is one install world: a temporary site that serves and pins the downloads, a models
// folder inside it, and the services the install uses. The usual order is publish, which fills the
// pin table, then any old runtime, then install. Tests reach into the public fields to change the
// table, the free space or the resource state between those steps.
struct BonsaiRig : test_support::InstallServices {
  test_support::InstallSite site;
  fs::path models = site.tmp / "models";
  // These 14 bytes have the same length as the "bonsai-weightz" used by the failing cases, so a
  // size comparison cannot tell the two apart and only the digest can.
  std::string model_bytes = "bonsai-weights";

  BonsaiRig() {
    fs::create_directories(models);
    forget_installs();
  }
  ~BonsaiRig() { forget_installs(); }
  // The install tracker is reached through a global accessor and outlives a rig, so its entries
  // are cleared both when a rig is built and when it ends. Otherwise progress recorded by one test
  // would still be there for the next.
  static void forget_installs() {
    if (auto state = install_tracker().lock_install_state()) (**state).clear();
  }

  // The name comes from the model table, so the served file, the pin and the expected installed
  // path follow that table together. The lookup is dereferenced unchecked: kBonsaiModelId has to
  // be a known local text model.
  std::string model_file() const { return std::string(find_local_text_model(kBonsaiModelId)->file.name); }
  // The archive is written to disk, read back, and those same bytes are both served and pinned. A
  // refusal in a test with unusual entries therefore comes from the archive's content, not from a
  // checksum mismatch. The asset is the name in the download address, while local_name is the key
  // the pin is looked up by.
  void publish_archive(std::string_view local_name, std::string_view asset, std::span<const test::FixtureEntry> entries) {
    const fs::path built = site.tmp / std::string(asset);
    test::write_fixture_archive(built, test::FixtureArchiveKind::Zip, entries);
    const std::string bytes = test::read_text_file(built);
    site.serve(fmt::format("{}/releases/download/{}/{}", kRepository, kTag, asset), bytes);
    site.pin(pin_family::kBonsaiRuntime, kBonsaiRuntimeId, local_name, asset, bytes, kRepository, kTag);
  }
  // Publishes both archives and the model, then reads the pins back.
  void publish(std::span<const test::FixtureEntry> runtime, std::span<const test::FixtureEntry> cuda) {
    publish_archive(kBonsaiRuntimeArchive, "llama-prism-bin-linux-cuda-13.3-x64.zip", runtime);
    publish_archive(kBonsaiCudaArchive, "cudart-llama-bin-linux-cuda-13.3-x64.zip", cuda);
    site.hub(pin_family::kLocalText, kBonsaiModelId, model_file(), "prism-ml/Ternary-Bonsai-2-27B-gguf", kRevision,
             model_file(), model_bytes);
    // This comes last because the table has to hold both archives and the model before the install
    // or the plan looks them up.
    use_table(site.table());
  }
  void publish() { publish(runtime_entries(), cuda_entries()); }
  InstallSources sources() { return InstallServices::sources(site); }
  // Each call puts a fresh entry in the tracker first, so one rig can install twice, as the disk
  // space test does. An empty hook leaves the staged model alone; a set one receives the staged
  // path and can alter the file before it is installed.
  Result<> install(const StagedModelHook& hook = {}) {
    // The entry begin_model_install records.
    (**install_tracker().lock_install_state())[std::string(kBonsaiModelId)] = InstallEntry{};
    // The flag stays false for the whole call, so none of these tests covers cancelling.
    std::atomic<bool> cancel = false;
    return install_bonsai_model(models, kBonsaiModelId, cancel, resolve_install_sources(sources()), hook);
  }
  fs::path runtime() const { return models / names::kBonsaiRuntimeDir; }
  fs::path model_dir() const { return optional_model_dir(models, kBonsaiModelId); }
  // An earlier runtime, to show whether a failed install replaced it.
  void lay_out_old_runtime() const {
    // The marker's name appears in neither archive. It survives only if the old folder was left in
    // place, and it disappears only if the folder was replaced as a whole, not merged with the new
    // files.
    fs::create_directories(runtime());
    test::write_text_file(runtime() / "old-marker", "old");
  }
};

TEST(ModelsBonsaiInstall, BothArchivesBecomeOneRuntimeBesideTheModel) {
  BonsaiRig rig;
  rig.publish();
  rig.lay_out_old_runtime();
  // The expected sizes are read from the pins because the ZIPs are built during the test and their
  // lengths are not fixed in it. The sum is used twice: for the plan and for the final progress.
  const std::uint64_t archives = rig.table->find(pin_family::kBonsaiRuntime, kBonsaiRuntimeId, kBonsaiRuntimeArchive)
                                     ->bytes.value() +
                                 rig.table->find(pin_family::kBonsaiRuntime, kBonsaiRuntimeId, kBonsaiCudaArchive)
                                     ->bytes.value();
  // The plan holds what the install will fetch: both archives and the model.
  const auto plan = plan_model_install(rig.models, kBonsaiModelId, resolve_install_sources(rig.sources()));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->total_bytes, archives + rig.model_bytes.size());
  EXPECT_EQ(plan->target, rig.model_dir());

  ASSERT_EQ(outcome(rig.install()), "ok");
  const fs::path server = rig.runtime() / names::kLlamaServer;
  EXPECT_EQ(test::read_text_file(server), kServerScript);
  // Executable, and never setuid.
  EXPECT_EQ(mode_of(server), 0755u);
  // This entry was packed without an explicit mode and ends as a plain 0644 file, while the server
  // keeps its execute bits.
  EXPECT_EQ(mode_of(rig.runtime() / "lib" / "libllama.so"), 0644u);
  // A backslash name lands in its sub-folder; the second archive's copy wins.
  EXPECT_EQ(test::read_text_file(rig.runtime() / "lib" / "libllama.so"), "llama-lib");
  // The first archive wrote "old-cuda" under this name, so finding "new-cuda" proves the unpacking
  // order: runtime first, CUDA second. Swapping them would leave the older copy.
  EXPECT_EQ(test::read_text_file(rig.runtime() / "libggml-cuda.so"), "new-cuda");
  EXPECT_EQ(test::read_text_file(rig.runtime() / "libcudart.so.13"), "cudart-lib");
  EXPECT_FALSE(fs::exists(rig.runtime() / "old-marker"));
  EXPECT_EQ(test::read_text_file(rig.model_dir() / rig.model_file()), rig.model_bytes);
  // Both kinds of temporary folder, the runtime's and the model's, are made under optional with a
  // dotted prefix. Neither may remain after a successful install.
  EXPECT_TRUE(entries_named(rig.models / "optional", ".bonsai-runtime-").empty());
  EXPECT_TRUE(entries_named(rig.models / "optional", ".install-").empty());
  const auto entry = install_tracker().install_entry_snapshot(kBonsaiModelId);
  ASSERT_TRUE(entry.has_value());
  // Progress has to end exactly at its total: both archive sizes plus the 14 model bytes. A step
  // that was not counted, or was counted twice, shows up here.
  EXPECT_EQ(entry->downloaded, archives + rig.model_bytes.size());
  EXPECT_EQ(entry->total, archives + rig.model_bytes.size());
}

TEST(ModelsBonsaiInstall, UnsafeNamesEndTheInstallWithTheirArchivesText) {
  // The list covers climbing out at once, an absolute path, a drive with and without a slash,
  // climbing after a valid folder, and the same with backslashes. The last name would stay inside
  // the folder, yet a leading "./" is refused too.
  const std::string unsafe[] = {"../escaped.so", "/abs.so", "C:\\evil.so", "C:evil.so", "lib/../../escaped.so",
                                "lib\\..\\escaped.so", "./lib.so"};
  // Each of the seven names is tried in each archive, giving 14 installs. The error has to name
  // the archive that holds the entry, so that a mix-up between the two labels is caught.
  for (const bool in_cuda : {false, true}) {
    for (const std::string& name : unsafe) {
      SCOPED_TRACE(fmt::format("{} in the {} archive", name, in_cuda ? "CUDA" : "runtime"));
      BonsaiRig rig;
      auto runtime = runtime_entries();
      auto cuda = cuda_entries();
      (in_cuda ? cuda : runtime).push_back(test::file_entry(name, "hostile"));
      rig.publish(runtime, cuda);
      rig.lay_out_old_runtime();
      EXPECT_EQ(outcome(rig.install()), in_cuda ? "Prism CUDA runtime contains an unsafe path."
                                                : "Prism runtime contains an unsafe path.");
      // An entry that climbs out of a temporary folder under optional would land in optional
      // itself, or one level higher in models, so both places are checked.
      EXPECT_FALSE(fs::exists(rig.models / "escaped.so"));
      EXPECT_FALSE(fs::exists(rig.models / "optional" / "escaped.so"));
      EXPECT_TRUE(fs::exists(rig.runtime() / "old-marker"));
      EXPECT_TRUE(entries_named(rig.models / "optional", ".bonsai-runtime-").empty());
    }
  }
}

TEST(ModelsBonsaiInstall, ARuntimeWithoutTheServerFailsAfterBothArchivesAndKeepsTheOldRuntime) {
  // The second round adds a file below a folder called llama-server. A path of that name then
  // exists but is not a file, so a bare existence check would accept it while the install must
  // not.
  for (const bool server_is_folder : {false, true}) {
    SCOPED_TRACE(server_is_folder);
    BonsaiRig rig;
    std::vector<test::FixtureEntry> runtime = {test::file_entry("lib/libllama.so", "llama-lib")};
    if (server_is_folder) runtime.push_back(test::file_entry("llama-server/readme", "a folder of that name"));
    rig.publish(runtime, cuda_entries());
    rig.lay_out_old_runtime();
    EXPECT_EQ(outcome(rig.install()), "The PrismML runtime archive did not contain llama-server.");
    // The server check has to wait until both archives are unpacked. The text "cudart-" occurs in
    // the second archive's asset name and not in the first's, so a request containing it shows
    // that the install went on to the second download.
    bool cuda_fetched = false;
    for (const auto& seen : rig.site.server.requests()) cuda_fetched = cuda_fetched || seen.path.find("cudart-") != std::string::npos;
    EXPECT_TRUE(cuda_fetched);
    EXPECT_EQ(test::read_text_file(rig.runtime() / "old-marker"), "old");
    EXPECT_FALSE(fs::exists(rig.model_dir()));
    EXPECT_TRUE(entries_named(rig.models / "optional", ".bonsai-runtime-").empty());
  }
}

TEST(ModelsBonsaiInstall, FreeSpaceBelowTheNeedRefusesWithBothAmounts) {
  BonsaiRig rig;
  rig.publish();
  const auto downloads = bonsai_downloads(*rig.table, rig.site.endpoints());
  ASSERT_TRUE(downloads) << downloads.error();
  const std::uint64_t need = downloads->disk_need();
  // The need is the full download plus 512 MiB (512 × 1,048,576 = 536,870,912 bytes).
  EXPECT_EQ(need, downloads->progress_total() + 536'870'912);
  // The two installs sit on either side of the limit: one byte short is refused, and exactly the
  // needed amount is enough.
  rig.free = need - 1;
  EXPECT_EQ(outcome(rig.install()), fmt::format("Not enough disk space: need about {} free, found {}.",
                                                format_bytes(need), format_bytes(need - 1)));
  // The refusal comes before the first request, so a full disk costs no download.
  EXPECT_TRUE(rig.site.server.requests().empty());
  EXPECT_TRUE(entries_named(rig.models / "optional", ".bonsai-runtime-").empty());
  rig.free = need;
  EXPECT_EQ(outcome(rig.install()), "ok");
}

// Every file of the folder, by path, with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  // The map is sorted by relative path, so two snapshots compare equal whatever order the folder
  // is walked in. Modes and empty folders are not part of the snapshot.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = test::read_text_file(entry.path());
  }
  return files;
}

// The model is fetched and checked before the runtime is replaced: a model step that fails leaves
// the earlier runtime byte for byte as it was, as "Nothing was installed." says.
TEST(ModelsBonsaiInstall, AFailingModelStepLeavesTheEarlierRuntimeByteIdentical) {
  const struct {
    const char* what;
    std::string served;  // the model's bytes as the server sends them; empty: not published
    // True when the hook rewrites the staged model after it was downloaded and matched its pin.
    // This reaches the later checksum step, whose message differs from the download's own.
    bool changed_after;
    std::string result;
  } cases[] = {
      {"a model changed after its download", "bonsai-weights", true, "The Bonsai model checksum did not match."},
      {"a model that is not the pinned one", "bonsai-weightz", false,
       "The downloaded Bonsai model file did not match its pinned checksum. Nothing was installed."},
      {"a model the server does not have", "", false, "The Bonsai model download was refused: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BonsaiRig rig;
    rig.publish();
    rig.lay_out_old_runtime();
    // This script differs from kServerScript, so a server swapped in from the new archive would
    // change the snapshot even if every other file stayed.
    test::write_text_file(rig.runtime() / names::kLlamaServer, "#!/bin/sh\necho earlier\n");
    const auto before = folder_bytes(rig.runtime());
    // publish has already pinned the right bytes. Rewriting or removing the served file afterwards
    // leaves the pin as it was, which is how the server comes to disagree with it.
    const fs::path served = rig.site.root / "prism-ml/Ternary-Bonsai-2-27B-gguf/resolve" / kRevision / rig.model_file();
    if (c.served.empty()) {
      fs::remove(served);
    } else {
      test::write_text_file(served, c.served);
    }
    const auto changed = [](const fs::path& staged) { test::write_text_file(staged, "bonsai-weightz"); };
    EXPECT_THAT(outcome(rig.install(c.changed_after ? StagedModelHook(changed) : StagedModelHook())),
                testing::StartsWith(c.result));
    EXPECT_EQ(folder_bytes(rig.runtime()), before);
    EXPECT_FALSE(fs::exists(rig.model_dir()));
    EXPECT_TRUE(entries_named(rig.models / "optional", ".install-").empty());
    EXPECT_TRUE(entries_named(rig.models / "optional", ".bonsai-runtime-").empty());
  }
}

// Replacing the runtime while a Bonsai server runs from it is refused, as Granite refuses.
TEST(ModelsBonsaiInstall, ARunningBonsaiKeepsItsRuntime) {
  for (const bool resident : {false, true}) {
    SCOPED_TRACE(resident);
    BonsaiRig rig;
    rig.publish();
    rig.lay_out_old_runtime();
    {
      // The inner block lets go of the resource state before install runs, since the install has
      // to consult that same state to see that Bonsai is in use. A loaded model and a running job
      // are set in turn, and either one alone must block the replacement.
      auto state = rig.resources.resource_state();
      ASSERT_TRUE(state);
      (resident ? (**state).text_loaded : (**state).text_job) = std::string(kBonsaiModelId);
    }
    EXPECT_EQ(outcome(rig.install()), "Bonsai is still running. Wait for clean-up or notes to finish, then try again.");
    EXPECT_EQ(test::read_text_file(rig.runtime() / "old-marker"), "old");
    EXPECT_FALSE(fs::exists(rig.model_dir()));
  }
}

// A link is refused, not written as a small file; an archive that expands past eight times its
// pinned size is refused before its content reaches the disk.
TEST(ModelsBonsaiInstall, LinksAndBombsAreRefusedInTheirArchivesWords) {
  // 16 MiB of zeros pack into a few KiB.
  const std::string zeros(16u << 20, '\0');
  // The zeros come to 16,777,216 bytes. At eight times the pinned size, an archive would need 2
  // MiB to be allowed that much, and this one packs into a few KiB. The bomb messages are compared
  // by their beginning only, because the limit they quote depends on the size of the built ZIP.
  const struct {
    const char* what;
    bool in_cuda;
    test::FixtureEntry entry;
    std::string result;
  } cases[] = {
      {"a link in the runtime", false, test::symlink_entry("libggml.so", "/etc/passwd"),
       "Prism runtime contains links, which are not installed."},
      {"a link in the CUDA runtime", true, test::symlink_entry("libcudart.so", "libcudart.so.13"),
       "Prism CUDA runtime contains links, which are not installed."},
      {"a bomb in the runtime", false, test::file_entry("lib/zeros.so", zeros),
       "Prism runtime is larger than expected: it unpacks to more than "},
      {"a bomb in the CUDA runtime", true, test::file_entry("zeros.so", zeros),
       "Prism CUDA runtime is larger than expected: it unpacks to more than "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BonsaiRig rig;
    auto runtime = runtime_entries();
    auto cuda = cuda_entries();
    (c.in_cuda ? cuda : runtime).push_back(c.entry);
    rig.publish(runtime, cuda);
    rig.lay_out_old_runtime();
    EXPECT_THAT(outcome(rig.install()), testing::StartsWith(c.result));
    EXPECT_EQ(test::read_text_file(rig.runtime() / "old-marker"), "old");
    EXPECT_TRUE(entries_named(rig.models / "optional", ".bonsai-runtime-").empty());
  }
}

TEST(ModelsBonsaiInstall, UnrecordedPinsRefuseBeforeAnythingIsMade) {
  BonsaiRig rig;
  // An empty table stands for a build without recorded downloads. Nothing is published, so the
  // install must stop at the pin lookup, and the plan must give the same words.
  rig.use_table(PinTable{});
  const std::string unrecorded = "The PrismML Bonsai runtime download is unavailable: its pinned checksum is not recorded.";
  EXPECT_EQ(outcome(rig.install()), unrecorded);
  const auto plan = plan_model_install(rig.models, kBonsaiModelId, resolve_install_sources(rig.sources()));
  EXPECT_EQ(plan ? "planned" : plan.error(), unrecorded);
  // Even the optional folder is missing, so the pins are looked up before any folder is created.
  EXPECT_FALSE(fs::exists(rig.models / "optional"));
  // The embedded table records the model but neither runtime archive for this platform.
  const auto production = bonsai_downloads(embedded_pin_table(), production_download_endpoints());
  EXPECT_EQ(production ? "planned" : production.error(), unrecorded);
}

}  // namespace
}  // namespace vx::models
