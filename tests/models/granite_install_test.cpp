// The Granite Speech install against a local HTTPS stand-in and the stand-in nvidia-smi: seven
// published files whose three archives are built at test time, unpacked by their plans; the
// archive entries a plan refuses, the disk rule, cancels at each stage and a Granite still in use.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/task_pool.hpp"
#include "models/estimates.hpp"
#include "models/granite_install.hpp"
#include "models/install_plan.hpp"
#include "models/install_state.hpp"
#include "models/install_worker.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "models/probes.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "support/pulse_daemon.hpp"
#include "install_site.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both revisions are 40 hex digits and end up in the served paths. They differ so that the file
// from the second model repository is pinned to a revision of its own.
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kCardRevision = "89abcdef0123456789abcdef0123456789abcdef";
// The last field is the compute capability the install looks at: 8.0 passes, and the same line
// ending in 7.4 is refused because 7.5 is the minimum.
constexpr std::string_view kCapableGpu = "0, 8192, 7000, NVIDIA RTX, 577.0, 8.0\n";

using test_support::outcome;

// Lists the ".install-" entries in the optional folder. An empty result means that an install
// cleaned up after itself, and the cancel test also uses the names to look inside a running
// install.
std::vector<std::string> staging_left(const fs::path& models) {
  return test_support::entries_named(models / "optional", ".install-");
}

// The contents every published file and planned entry gets unless a test says otherwise.
std::string content_of(std::string_view name) { return fmt::format("granite fixture {}\n", name); }

// Changes one archive's entries before it is written: the download's index and its entries.
using ArchiveEdit = std::function<void(std::size_t index, std::vector<test::FixtureEntry>& entries)>;
// Changes one written archive's bytes.
using ArchivePatch = std::function<void(std::size_t index, std::string& bytes)>;

// Records the ZIP member `name` as a folder in the central directory (its external attributes
// carry the Unix mode), as no writer would make it: a folder under a file's exact name.
void mark_zip_member_as_folder(std::string& zip, std::string_view name) {
  // Signature that opens each central directory record of a ZIP. The search moves on by its four
  // bytes until a record with the wanted name turns up.
  constexpr std::string_view kCentralHeader("PK\x01\x02", 4);
  for (std::size_t at = zip.find(kCentralHeader); at != std::string::npos; at = zip.find(kCentralHeader, at + 4)) {
    // ZIP numbers are little-endian. Going through unsigned char keeps a byte of 0x80 or more from
    // being sign-extended and spoiling the combined value.
    const auto u16 = [&](std::size_t offset) {
      return static_cast<std::size_t>(static_cast<unsigned char>(zip[at + offset])) |
             static_cast<std::size_t>(static_cast<unsigned char>(zip[at + offset + 1])) << 8;
    };
    // In a central directory record the name length is at offset 28 and the name itself starts at
    // 46, after the fixed part. Both the text and the length have to match, so a longer name with
    // the same beginning is passed over.
    if (zip.compare(at + 46, u16(28), name) != 0 || u16(28) != name.size()) continue;
    constexpr unsigned kFolderMode = 040755;
    // The external attributes take up offsets 38 to 41, with the Unix mode in the upper half.
    // Octal 040755 is 0x41ED, so 0xED goes to offset 40 and 0x41 to offset 41. The name gets no
    // closing slash and the record keeps its length.
    zip[at + 40] = static_cast<char>(kFolderMode & 0xff);
    zip[at + 41] = static_cast<char>(kFolderMode >> 8);
    return;
  }
  // Fails the test when nothing was patched, so that an unchanged archive can't be taken for the
  // prepared one.
  ADD_FAILURE() << "no central directory entry " << name;
}

// One complete install environment per test: a local site, a models folder, a fake nvidia-smi and
// a pool. A test may first set the larger contents, then calls publish(), and then installs either
// through begin_model_install with sources() or directly through install().
struct GraniteRig : test_support::InstallServices {
  test_support::InstallSite site;
  fs::path models = site.tmp / "models";
  test::TempDir tools;
  // Optional because it can be built only after the constructor has put the fake tool and its
  // reply in place.
  std::optional<HardwareProber> prober;
  // Larger contents for the model file and the largest runtime library, where a test needs time.
  std::optional<std::string> model_contents;
  // Read by publish(), so it has to be set before that call; setting it later changes nothing.
  std::optional<std::string> library_contents;
  TaskPool pool{2};

  // Sets up the fake tool before the prober that points to it: the script is copied, made
  // executable for the owner, and given its "mode" and "reply" files beside it. Install entries
  // are cleared as well, because the tracker is shared by all rigs in the process.
  explicit GraniteRig(std::string_view gpu = kCapableGpu) {
    fs::create_directories(models);
    const fs::path smi = tools / "nvidia-smi";
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "probe_nvidia_smi.sh", smi);
    fs::permissions(smi, fs::perms::owner_all);
    test::write_text_file(tools / "mode", "normal");
    test::write_text_file(tools / "reply", gpu);
    ProbeSources probe;
    probe.nvidia_smi = smi;
    prober.emplace(probe);
    forget_installs();
  }
  // Jobs started through sources() hold pointers into this rig, so the pool gets up to 30 seconds
  // to finish before the members go away. Clearing the tracker afterwards also removes entries
  // those jobs left behind.
  ~GraniteRig() {
    pool.drain(std::chrono::steady_clock::now() + 30s);
    forget_installs();
  }
  static void forget_installs() {
    if (auto state = install_tracker().lock_install_state()) (**state).clear();
  }

  // Publishes the seven files where their pin rows say, then reads the pins back.
  void publish(const ArchiveEdit& edit = {}, const ArchivePatch& patch = {}) {
    // An empty pin table is enough to learn the names, kinds, order and unpack plans of the
    // downloads. Pins are then added for the generated contents, which is why use_table() comes
    // last.
    const std::vector<GraniteDownload> facts = granite_downloads(PinTable{});
    for (std::size_t i = 0; i < facts.size(); ++i) {
      const GraniteDownload& d = facts[i];
      const std::string family(pin_family::kGranite);
      const std::string id(kGraniteModelId);
      if (d.kind == GraniteArchiveKind::Plain) {
        const std::string bytes = i == 0 && model_contents ? *model_contents : content_of(d.name);
        // Plain files are told apart by position: 0 and 1 share a repository and revision, 2 comes
        // from another repository, and 3 is the licence served under a raw GitHub path. Files 1
        // and 2 are both README.md at their source, so the pin carries the local name and the
        // source name separately.
        if (i < 2) {
          site.hub(family, id, d.name, "test/granite-gguf", kRevision, i == 0 ? d.name : "README.md", bytes);
        } else if (i == 2) {
          site.hub(family, id, d.name, "ibm-granite/granite-speech-4.1-2b-nar", kCardRevision, "README.md", bytes);
        } else {
          site.serve(fmt::format("ibm-granite/granite-speech/{}/LICENSE", kRevision), bytes);
          site.pin(family, id, d.name, "LICENSE", bytes, "ibm-granite/granite-speech", kRevision);
        }
        continue;
      }
      std::vector<test::FixtureEntry> entries;
      // Takes the archive's top folder from its first planned path, including the slash:
      // "pkg/lib/a.so" would give "pkg/".
      const std::string top = d.plan.front().archive_path.substr(0, d.plan.front().archive_path.find('/') + 1);
      entries.push_back(test::folder_entry(top));
      // Each planned entry gets a pin of its own, made from the intended bytes before any edit is
      // applied. An edited entry therefore no longer agrees with its pin.
      for (const GraniteArchiveEntry& e : d.plan) {
        const bool large = library_contents && e.destination.find("ggml-cuda") != std::string::npos;
        const std::string bytes = large ? *library_contents : content_of(e.destination);
        entries.push_back(test::file_entry(e.archive_path, bytes));
        site.pin(family, id, e.destination, e.archive_path, bytes);
      }
      // Entries the plan does not name are left where they are.
      entries.push_back(test::file_entry(top + "README-unplanned.txt", "not part of the package"));
      // Edits come after the entry pins but before the archive is written and pinned. The archive
      // as a whole then still matches its own checksum, and the install gets as far as judging the
      // single entries. The patch below keeps to the same order.
      if (edit) edit(i, entries);
      const fs::path built = site.tmp / d.name;
      test::write_fixture_archive(built, d.kind == GraniteArchiveKind::Zip ? test::FixtureArchiveKind::Zip
                                                                           : test::FixtureArchiveKind::TarGzip,
                                  entries);
      std::string bytes = test::read_text_file(built);
      if (patch) patch(i, bytes);
      if (d.kind == GraniteArchiveKind::GzipTar) {
        site.serve(fmt::format("test/transcribe.cpp/releases/download/v0.3.1/{}", d.name), bytes);
        site.pin(family, id, d.name, d.name, bytes, "test/transcribe.cpp", "v0.3.1");
      } else {
        // Imitates the path layout of a package index. The index keeps the paths apart: download 5
        // is served under "packages/05/ab/".
        const std::string path = fmt::format("packages/{:02x}/ab/{}/{}", i, std::string(60, 'c'), d.name);
        site.package(family, id, d.name, path, bytes, "nvidia-wheel");
      }
    }
    use_table(site.table());
  }

  // Hands out pointers to the rig's pool and prober, so the rig has to outlive any install started
  // with them.
  InstallSources sources() {
    InstallSources s = InstallServices::sources(site);
    s.pool = &pool;
    s.prober = &*prober;
    return s;
  }
  // Runs the install on the calling thread, without begin_model_install, so a test receives the
  // result itself and decides when to set the cancel flag.
  Result<> install(const std::atomic<bool>& cancel) {
    // The entry begin_model_install records.
    (**install_tracker().lock_install_state())[std::string(kGraniteModelId)] = InstallEntry{};
    return install_granite_package(models, cancel, resolve_install_sources(sources()));
  }
  Result<> install() {
    std::atomic<bool> cancel = false;
    return install(cancel);
  }
  fs::path package() const { return granite_model_dir(models); }
};

TEST(ModelsGraniteInstall, ThePlannedEntriesBecomeTheCheckedPackage) {
  GraniteRig rig;
  rig.publish();
  const std::vector<GraniteDownload> downloads = granite_downloads(*rig.table);
  // Both GitHub addresses and only those are fetched with GitHub's redirect hosts.
  EXPECT_TRUE(downloads[3].url.starts_with("https://raw.githubusercontent.com/"));
  EXPECT_TRUE(downloads[4].url.starts_with("https://github.com/"));

  // The start returns while the install is still going on in the background, hence the wait below.
  // It ends when the entry is gone or its status is no longer active.
  ASSERT_EQ(outcome(begin_model_install(rig.models, kGraniteModelId, rig.sources())), "ok");
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto e = install_tracker().install_entry_snapshot(kGraniteModelId);
        return !e || !install_status_active(e->status);
      },
      60s));
  // Success removes the entry, whereas a failed install leaves one with a message, which is
  // printed here to explain the failure.
  const auto end = install_tracker().install_entry_snapshot(kGraniteModelId);
  ASSERT_FALSE(end.has_value()) << end->message.value_or("");
  for (const GraniteInstalledFile& file : granite_installed_files(*rig.table)) {
    SCOPED_TRACE(file.relative_path);
    // The expected text can be rebuilt from the path alone, because publish() derives each file's
    // contents from its destination name.
    EXPECT_EQ(test::read_text_file(rig.package() / file.relative_path), content_of(file.relative_path));
  }
  EXPECT_FALSE(fs::exists(rig.package() / "runtime" / "README-unplanned.txt"));
  for (const GraniteDownload& d : downloads) {
    if (d.kind != GraniteArchiveKind::Plain) {
      EXPECT_FALSE(fs::exists(rig.package() / d.name));
    }
  }
  EXPECT_TRUE(staging_left(rig.models).empty());
  EXPECT_EQ(granite_model_state(*rig.readiness, rig.models, true, *rig.table), VerifyOutcome::Ready);
  // One request for each of the seven downloads, so nothing was fetched twice.
  EXPECT_EQ(rig.site.server.requests().size(), 7u);
  // Installed and checked: a second start refuses.
  EXPECT_EQ(outcome(begin_model_install(rig.models, kGraniteModelId, rig.sources())), "This model is already installed.");
}

TEST(ModelsGraniteInstall, EntriesThePlanCannotTakeEndTheInstallNamingTheirDestination) {
  const std::vector<GraniteDownload> facts = granite_downloads(PinTable{});
  // Positions in the download list: the runtime tarball first, then the two wheels, which are ZIP
  // files.
  const std::size_t tar = 4;
  const std::size_t cudart = 5;
  const std::size_t cublas = 6;
  const auto planned = [&](std::size_t index, std::size_t entry) { return facts[index].plan[entry]; };
  // Replaces the entry of a planned path, or adds one after it.
  const auto replace = [](std::vector<test::FixtureEntry>& entries, const std::string& path, test::FixtureEntry by) {
    // Overwrites in place, so the archive keeps its number and order of entries and the replaced
    // entry is the one difference.
    for (auto& e : entries) {
      if (e.path == path) e = std::move(by);
    }
  };
  // The edit changes the entry list before the archive is written, and the patch changes the
  // finished bytes, for states the fixture writer can't produce. The expected text is the whole
  // message the install returns.
  struct Case {
    std::string name;
    std::size_t index;
    std::function<void(std::vector<test::FixtureEntry>&)> edit;
    std::string expected;
    std::function<void(std::string&)> patch = {};
  };
  const GraniteArchiveEntry contract = planned(tar, 0);
  const GraniteArchiveEntry ggml = planned(tar, 1);
  const GraniteArchiveEntry licence = planned(tar, 5);
  const GraniteArchiveEntry cudart_lib = planned(cudart, 0);
  const GraniteArchiveEntry cudart_licence = planned(cudart, 1);
  const GraniteArchiveEntry cublas_lib = planned(cublas, 0);
  const std::vector<Case> cases = {
      {"a second entry of a planned path", tar,
       [&](auto& entries) { entries.push_back(test::file_entry(contract.archive_path, content_of(contract.destination))); },
       "Granite's archive has an unexpected runtime/contract.json."},
      // A folder is named with a closing "/" (the tar writer adds it, the ZIP reader adds it to a
      // member its mode calls a folder), which no planned path has: the folder is not taken, and
      // the plan is left short.
      {"a folder entry named like a planned path", tar,
       [&](auto& entries) { replace(entries, licence.archive_path, test::folder_entry(licence.archive_path)); },
       "Granite's runtime archive is incomplete. Nothing was installed."},
      {"a wheel member recorded as a folder under a planned path", cudart, [](auto&) {},
       "Granite's runtime archive is incomplete. Nothing was installed.",
       [&](std::string& zip) { mark_zip_member_as_folder(zip, cudart_licence.archive_path); }},
      {"a link entry of a planned path", tar,
       [&](auto& entries) { replace(entries, ggml.archive_path, test::symlink_entry(ggml.archive_path, "/etc/passwd")); },
       fmt::format("Granite's archive has an unexpected {}.", ggml.destination)},
      {"a hard link entry of a planned path", tar,
       [&](auto& entries) {
         // The link's target is itself a planned file of the same archive, yet the entry is
         // refused: a planned path has to be a regular file.
         replace(entries, ggml.archive_path, test::hardlink_entry(ggml.archive_path, contract.archive_path));
       },
       fmt::format("Granite's archive has an unexpected {}.", ggml.destination)},
      {"a planned entry of another size", tar,
       [&](auto& entries) { replace(entries, contract.archive_path, test::file_entry(contract.archive_path, "{}")); },
       "Granite's archive has an unexpected runtime/contract.json."},
      {"a planned entry of the right size and other bytes", tar,
       [&](auto& entries) {
         std::string changed = content_of(contract.destination);
         // Turns the leading "g" of "granite fixture" into "G". The length stays the same, so the
         // size comparison passes and the checksum is what catches the change.
         changed[0] = 'G';
         replace(entries, contract.archive_path, test::file_entry(contract.archive_path, changed));
       },
       "Granite's unpacked runtime/contract.json did not match its pinned checksum."},
      {"a missing planned entry", cudart,
       [&](auto& entries) {
         // Leaving out a single licence file is enough to fail: the plan has to be filled
         // completely, not just its libraries.
         std::erase_if(entries, [&](const test::FixtureEntry& e) { return e.path == cudart_licence.archive_path; });
       },
       "Granite's runtime archive is incomplete. Nothing was installed."},
      {"a second wheel entry of a planned path", cudart,
       [&](auto& entries) {
         entries.push_back(test::file_entry(cudart_lib.archive_path, content_of(cudart_lib.destination)));
       },
       fmt::format("Granite's CUDA archive has an unexpected {}.", cudart_lib.destination)},
      {"a wheel link entry of a planned path", cublas,
       [&](auto& entries) { replace(entries, cublas_lib.archive_path, test::symlink_entry(cublas_lib.archive_path, "x")); },
       fmt::format("Granite's CUDA archive has an unexpected {}.", cublas_lib.destination)},
      {"a wheel entry of another size", cublas,
       [&](auto& entries) { replace(entries, cublas_lib.archive_path, test::file_entry(cublas_lib.archive_path, "x")); },
       fmt::format("Granite's CUDA archive has an unexpected {}.", cublas_lib.destination)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, so that no files, pins or install entries carry over from the previous
    // one.
    GraniteRig rig;
    rig.publish(
        [&](std::size_t index, std::vector<test::FixtureEntry>& entries) {
          if (index == c.index) c.edit(entries);
        },
        [&](std::size_t index, std::string& bytes) {
          // Few cases have a patch, and calling an empty std::function would throw.
          if (index == c.index && c.patch) c.patch(bytes);
        });
    EXPECT_EQ(outcome(rig.install()), c.expected);
    EXPECT_TRUE(staging_left(rig.models).empty());
    EXPECT_FALSE(fs::exists(rig.package()));
  }
}

TEST(ModelsGraniteInstall, FreeSpaceEqualToTheNeedIsEnoughAndOneByteLessIsNot) {
  // The package's published sizes: the cuBLAS wheel, the eighteen files and 256 MiB.
  EXPECT_EQ(granite_disk_need(PinTable{}), 4'326'128'332u);
  // The progress total is smaller than the disk need.
  EXPECT_EQ(granite_progress_total(PinTable{}), 3'267'212'309u);
  GraniteRig rig;
  rig.publish();
  // Computed from the rig's table, the same one the install works with, so the two runs below sit
  // exactly on the limit.
  const std::uint64_t need = granite_disk_need(*rig.table);
  rig.free = need - 1;
  EXPECT_EQ(outcome(rig.install()),
            fmt::format("Not enough disk space for Granite. Free about {} and try again.", format_bytes(need)));
  // The refusal comes before any download and before the optional folder is created, so it leaves
  // no trace on disk or on the server.
  EXPECT_TRUE(rig.site.server.requests().empty());
  EXPECT_FALSE(fs::exists(rig.models / "optional"));
  rig.free = need;
  EXPECT_EQ(outcome(rig.install()), "ok");
}

TEST(ModelsGraniteInstall, ACancelAtEachStageEndsCancelledWithNoStagingFolder) {
  struct Case {
    std::string stage;
    // True once the install is where the cancel must reach it.
    std::function<bool(const GraniteRig&)> reached;
  };
  const std::vector<GraniteDownload> facts = granite_downloads(PinTable{});
  // Has to name the library that publish() enlarges through library_contents; otherwise the
  // unpacking stage would pass too quickly to be caught.
  const std::string large_library = facts[4].plan[3].destination;
  // The staging folder's full name is not known in advance, so each ".install-" folder is
  // searched, and listed anew on every poll.
  const auto staging_has = [](const GraniteRig& rig, const fs::path& relative) {
    for (const std::string& name : staging_left(rig.models)) {
      if (fs::exists(rig.models / "optional" / name / relative)) return true;
    }
    return false;
  };
  const std::vector<Case> cases = {
      {"download",
       [](const GraniteRig&) {
         const auto e = install_tracker().install_entry_snapshot(kGraniteModelId);
         return e && e->downloaded > 0;
       }},
      // The large library is being written.
      {"unpacking", [&](const GraniteRig& rig) { return staging_has(rig, large_library); }},
      // Every archive is unpacked and gone: the final check runs over the large model file.
      {"final check",
       [&](const GraniteRig& rig) {
         // Looks for a file from the last archive together with the absence of that archive. The
         // file alone could appear while unpacking is still under way.
         return staging_has(rig, facts[6].plan[2].destination) && !staging_has(rig, facts[6].name);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    GraniteRig rig;
    rig.model_contents = std::string(64 << 20, 'm');
    // 64 MiB of zeros compress to very little, so the archive is quick to build and download while
    // unpacking still has to write the full size.
    rig.library_contents = std::string(64 << 20, '\0');
    rig.publish();
    if (c.stage == "download") {
      test::ScriptedReply slow;
      // Serves the same bytes as before, just slowly: 67'108'864 bytes at 2'000'000 per second
      // take about 33 seconds, which leaves plenty of time to cancel during the download.
      slow.body = *rig.model_contents;
      slow.bytes_per_second = 2'000'000;
      rig.site.server.script(fmt::format("/test/granite-gguf/resolve/{}/{}", kRevision, facts[0].name), slow);
    }
    // The flag and the result are declared before the thread that uses them, so they outlive it
    // even if the test leaves early and the jthread joins in its destructor.
    std::atomic<bool> cancel = false;
    std::optional<Result<>> result;
    std::jthread worker([&] { result = rig.install(cancel); });
    const bool reached = test::wait_until([&] { return c.reached(rig); }, 60s);
    // Set even when the stage was not reached in time, so the join doesn't have to sit through the
    // rest of the install. Once joined, the result can be read without a lock.
    cancel = true;
    worker.join();
    EXPECT_TRUE(reached);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(outcome(*result), std::string("Install cancelled."));
    EXPECT_TRUE(staging_left(rig.models).empty());
    EXPECT_FALSE(fs::exists(rig.package()));
  }
}

TEST(ModelsGraniteInstall, AGraniteStillInUseRefusesActivationAfterTheCheck) {
  // Granite counts as in use in two ways: a running speech job, or a model that merely stays
  // loaded.
  for (const bool resident : {false, true}) {
    SCOPED_TRACE(resident);
    GraniteRig rig;
    rig.publish();
    {
      // The enclosing block lets go of the resource state before the install starts, since the
      // install consults that state too.
      auto state = rig.resources.resource_state();
      ASSERT_TRUE(state);
      (resident ? (**state).speech_loaded : (**state).speech_job) = std::string(kGraniteModelId);
    }
    EXPECT_EQ(outcome(rig.install()), std::string("Granite is still running. Wait for meeting transcription to finish, then retry the install."));
    // All seven downloads took place, which shows that the refusal comes at activation and not at
    // the start. The staged files are dropped all the same, so a retry fetches them again.
    EXPECT_EQ(rig.site.server.requests().size(), 7u);
    EXPECT_TRUE(staging_left(rig.models).empty());
    EXPECT_FALSE(fs::exists(rig.package()));
  }
}

TEST(ModelsGraniteInstall, TheStartRefusesWithoutACapableCardOrRecordedPins) {
  {
    // 7.4 is just under the required 7.5. This rig has its own block so that it is gone, and the
    // shared tracker cleared, before the next one is built.
    GraniteRig rig("0, 8192, 7000, NVIDIA RTX, 577.0, 7.4\n");
    rig.publish();
    EXPECT_EQ(outcome(begin_model_install(rig.models, kGraniteModelId, rig.sources())), std::string("This NVIDIA graphics card is too old for Granite meetings. CUDA compute capability 7.5 or newer is required."));
    // Has to come before the direct install below, which records an entry itself. The direct call
    // then shows that the install repeats the card check and doesn't rely on the start having made
    // it.
    EXPECT_FALSE(install_tracker().install_entry_snapshot(kGraniteModelId).has_value());
    EXPECT_EQ(outcome(rig.install()), std::string("This NVIDIA graphics card is too old for Granite meetings. CUDA compute capability 7.5 or newer is required."));
  }
  // This platform's package has no recorded pins in the embedded table.
  GraniteRig rig;
  // Replaces the table without calling publish(), so the install sees the embedded pins and
  // nothing from the local site. The card is a capable one here, which leaves the absent pins as
  // the reason for refusing.
  rig.use_table(embedded_pin_table());
  const std::string unrecorded = "The Granite download is unavailable: its pinned checksum is not recorded.";
  EXPECT_EQ(outcome(begin_model_install(rig.models, kGraniteModelId, rig.sources())), unrecorded);
  EXPECT_EQ(outcome(rig.install()), unrecorded);
  EXPECT_TRUE(staging_left(rig.models).empty());
}

}  // namespace
}  // namespace vx::models
