/*
 * Runs the installation of the v2 punctuation package from pins to activated folder, with a local
 * HTTPS site answering in place of the real host. The fixture's install() writes a pins file,
 * stages a folder, registers an entry in the shared install state and hands a step with two
 * callbacks to write_punctuation_manifest, which downloads, checks and activates. One cancel flag
 * is shared by the downloads, the step and a helper thread. A Twist bends a single run, so the
 * failure test can check that nothing was activated and that the staging folder is left behind.
 */
#include "punctuation/package_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "models/pin_table.hpp"
#include "support/https_site.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Id = PunctuationModelId;
using test::read_text_file;
using test::write_text_file;

// 40 hexadecimal digits, the form that counts as a published revision.
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kUnpublished =
    "Voxtane Punctuation v2 is not published yet. Its download is unavailable until the upload is complete.";

// The generator's output is fixed by the C++ standard, so a seed gives the same bytes, and
// therefore the same digests, in every run. The cast keeps the low eight bits of each number.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct PackageFile {
  std::string name;
  std::string bytes;
};

// How one install run differs from the plain one.
struct Twist {
  // The flag is already up when the step starts. Staging comes earlier and still happens, so a
  // staging folder exists even in this case.
  bool cancel_first = false;
  // The flag is raised once the stand-in was asked for this file, which it never finishes sending.
  std::string stall_file;
  // This file is served with one byte changed.
  std::string served_changed;
  // This file is changed by one byte once its download has finished.
  std::string changed_after;
  // Raised from the callback that follows the last download, which leaves the step complete files
  // but forbids activating them.
  bool cancel_when_downloaded = false;
  // The pins list only the first two files.
  bool two_files = false;
};

// The v2 package served by the HTTPS stand-in at its repository address, pinned by test pins in
// the model-pins format, and an empty models folder.
class PunctuationInstall : public ::testing::Test {
 protected:
  PunctuationInstall() {
    for (const PackageFile& file : files_) {
      site_.serve(fmt::format("Voxtane/voxtane-punct-v2/resolve/{}/{}", kRevision, file.name), file.bytes);
    }
    fs::create_directories(root());
    // Only the HTTP settings are replaced. The addresses stay the production ones, so the recorded
    // requests still name the real host.
    endpoints_.http = site_.settings();
  }

  fs::path root() const { return models_ / "models"; }
  fs::path package() const { return punctuation_model_dir(root(), Id::V2); }

  // A pins file as the tests write theirs: the header line, then one row per file.
  models::PinTables pins(std::size_t count, std::string_view revision = kRevision, bool with_digests = true) const {
    std::string text = std::string(models::kPinTableHeader) + "\n";
    for (std::size_t i = 0; i < count; ++i) {
      const PackageFile& file = files_[i];
      // The file name fills two columns. Without digests that column is empty but its tabs remain,
      // so the row keeps its shape and the refusal comes from the absent digest, not from a broken
      // table.
      text += fmt::format("punctuation\tvoxtane-punct-v2\t{0}\t{0}\t{1}\t{2}\tVoxtane/voxtane-punct-v2\t{3}\n",
                          file.name, file.bytes.size(), with_digests ? sha256_hex(file.bytes) : "", revision);
    }
    write_text_file(models_ / "test-pins.tsv", text);
    auto table = models::PinTable::read_file(models_ / "test-pins.tsv");
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(table) << table.error();
    return models::pin_tables_from(*table);
  }

  // Counts all three files, 300,000 + 40,000 + 28 = 340,028 bytes, even when a twist pins only
  // two.
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const PackageFile& file : files_) sum += file.bytes.size();
    return sum;
  }

  // One install as the model installer runs it: stage, then the package step.
  Result<> install(const Twist& twist = {}) {
    const models::PinTables tables = pins(twist.two_files ? 2 : 3);
    // An error here or in the next line ends the run before an entry is registered or anything is
    // requested.
    VX_ASSIGN_OR_RETURN(std::vector<PackageFilePin> listed, punctuation_install_files(tables, Id::V2));
    VX_ASSIGN_OR_RETURN(const fs::path staging, stage_punctuation_package(root(), Id::V2));
    // Kept in the fixture so that a test can look at the folder after a failed run too.
    staging_ = staging;
    // Each run gets its own entry, starting with "punctuation-install-1", so progress from an
    // earlier run cannot be mistaken for this one's.
    install_id_ = fmt::format("punctuation-install-{}", ++installs_);
    {
      // The block releases the lock before the step starts, because the step's progress is
      // reported to the same shared state.
      auto state = models::lock_install_state();
      EXPECT_TRUE(state);
      (**state)[install_id_] = models::InstallEntry{};
    }
    // Shared ownership lets the helper thread, the downloads and the step hold the same flag.
    auto cancel = std::make_shared<std::atomic<bool>>(twist.cancel_first);
    if (!twist.served_changed.empty()) {
      for (const PackageFile& file : files_) {
        if (file.name != twist.served_changed) continue;
        std::string changed = file.bytes;
        // Changes one bit and keeps the length, so only the digest can reveal it. files_ is
        // untouched, and the pins still hold the digest of the true bytes.
        changed[changed.size() / 2] ^= 0x20;
        site_.serve(fmt::format("Voxtane/voxtane-punct-v2/resolve/{}/{}", kRevision, file.name), changed);
      }
    }
    // Declared outside the if so that it lasts through the whole step. On return its destructor
    // requests a stop and joins, so the thread cannot outlive the objects it refers to.
    std::jthread raiser;
    if (!twist.stall_file.empty()) {
      const std::string path = fmt::format("/Voxtane/voxtane-punct-v2/resolve/{}/{}", kRevision, twist.stall_file);
      test::ScriptedReply stalled;
      // The body is always that of tokenizer.json, so that is the file to name in stall_file.
      // Sending stops after 1,000 of its 40,000 bytes.
      stalled.body = files_[1].bytes;
      stalled.stall_after_bytes = 1'000;
      site_.server.script(path, stalled);
      const auto asked = [this, path] {
        const auto seen = site_.server.requests();
        return std::count_if(seen.begin(), seen.end(), [&](const auto& request) { return request.path == path; });
      };
      // The count is taken on this thread before the step begins. The site's log also holds
      // requests from earlier runs, and comparing with zero instead would cancel before this run
      // had asked for the file.
      raiser = std::jthread([asked, before = asked(), cancel](std::stop_token stop) {
        // A file that is never requested ends the wait after ten seconds without raising the flag.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
          if (asked() > before) {
            cancel->store(true);
            return;
          }
          std::this_thread::sleep_for(5ms);
        }
      });
    }

    const PunctuationDownloads downloads{endpoints_, Id::V2, std::string(kRevision), install_id_, total(), cancel};
    PunctuationPackageStep step;
    step.id = Id::V2;
    step.files = listed;
    step.cancel = cancel;
    // Captures by reference are fine because the step runs to its end inside this function.
    step.download = [&](const PackageFilePin& file, const fs::path& destination, std::uint64_t done) -> Result<> {
      VX_RETURN_IF_ERROR(download_punctuation_file(downloads, file, destination, done));
      // The change comes after the download has reported success, so only a later check of the
      // staged files can notice it. An empty changed_after matches no file.
      if (file.name == twist.changed_after) {
        std::string bytes = read_text_file(destination);
        bytes[0] ^= 0x01;
        write_text_file(destination, bytes);
      }
      return {};
    };
    step.downloads_finished = [&] {
      mark_punctuation_downloaded(install_id_);
      if (twist.cancel_when_downloaded) cancel->store(true);
    };
    step.staging = staging;
    step.models_root = root();
    step.punctuation_folder = root() / kPunctuationFolder;
    step.package_folder = package();
    // Despite its name this call runs the whole step, including the downloads through the
    // callbacks set above.
    return write_punctuation_manifest(step, readiness_);
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& request : site_.server.requests()) out.push_back(request.host + request.path);
    return out;
  }

  test::HttpsSite site_;
  test::TempDir models_;
  models::DownloadEndpoints endpoints_ = models::production_download_endpoints();
  // The order matters: pins are written in it, requests are expected in it, and files_[1] is used
  // as the tokenizer.
  std::vector<PackageFile> files_ = {{"model.int8.onnx", random_bytes(300'000, 1)},
                                     {"tokenizer.json", random_bytes(40'000, 2)},
                                     {"punct-config.json", R"({"labels":["none","period"]})"}};
  // Stays empty. The pins for a run are built by pins(), and the installed package still verifies
  // as Ready without any here.
  models::PinTables tables_;
  models::ModelVerifier verifier_;
  models::ModelReadiness readiness_{tables_, verifier_};
  fs::path staging_;
  std::string install_id_;
  int installs_ = 0;
};

TEST_F(PunctuationInstall, InstallsTheVerifiedPackageWithItsManifestAndReceipts) {
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  std::vector<std::string> wanted;
  for (const PackageFile& file : files_) {
    wanted.push_back(fmt::format("huggingface.co/Voxtane/voxtane-punct-v2/resolve/{}/{}", kRevision, file.name));
    EXPECT_EQ(read_text_file(package() / file.name), file.bytes) << file.name;
  }
  // Comparing the whole list shows one request per file in pinned order, with no retry and no
  // other address.
  EXPECT_EQ(requested_paths(), wanted);
  EXPECT_FALSE(fs::exists(staging_));

  // The manifest records the pinned list unchanged and reads back as the verification reads it.
  Manifest manifest{1, "voxtane-punct-v2", {}};
  for (const PackageFile& file : files_) {
    manifest.files.push_back({file.name, file.bytes.size(), sha256_hex(file.bytes)});
  }
  EXPECT_EQ(read_text_file(package() / kManifestFile), write_punctuation_manifest_text(manifest));
  EXPECT_EQ(read_punctuation_manifest(root(), Id::V2), manifest);

  auto entry = models::install_entry_snapshot(install_id_);
  ASSERT_TRUE(entry);
  // The step leaves the entry at Verifying; a successful return does not mark the install as
  // finished.
  EXPECT_EQ(entry->status, models::InstallStatus::Verifying);
  EXPECT_EQ(entry->downloaded, total());

  // The receipts the step recorded answer the next checks, in this process and after a restart.
  const std::uint64_t hashed = verifier_.bytes_hashed();
  const PunctuationPackages packages(readiness_);
  EXPECT_EQ(packages.punctuation_package_verified(Id::V2, root(), true), models::VerifyOutcome::Ready);
  EXPECT_EQ(verifier_.bytes_hashed(), hashed);
  // A new verifier has nothing in memory, so reaching Ready with zero bytes hashed means the
  // receipts were read from disk.
  models::ModelVerifier restarted;
  const models::ModelReadiness after_restart(tables_, restarted);
  EXPECT_EQ(PunctuationPackages(after_restart).punctuation_package_verified(Id::V2, root(), true),
            models::VerifyOutcome::Ready);
  EXPECT_EQ(restarted.bytes_hashed(), 0u);
}

TEST_F(PunctuationInstall, EveryFailureActivatesNothing) {
  // The two checksum messages tell the checks apart: a change on the server is caught by the
  // download itself, and a change made afterwards by the step, which names the file. The list of
  // two files downloads without trouble and fails only at the manifest, which needs three records.
  struct Case {
    std::string what;
    std::function<void(Twist&)> twist;
    std::string error;
  } cases[] = {
      {"cancelled before the first file", [](Twist& t) { t.cancel_first = true; }, "Install cancelled."},
      {"cancelled once every file arrived", [](Twist& t) { t.cancel_when_downloaded = true; }, "Install cancelled."},
      {"one byte changed on the server",
       [](Twist& t) { t.served_changed = "tokenizer.json"; },
       "The downloaded punctuation model file did not match its pinned checksum. Nothing was installed."},
      {"one byte changed once downloaded",
       [](Twist& t) { t.changed_after = "tokenizer.json"; },
       "The downloaded tokenizer.json did not match its pinned checksum. Nothing was installed."},
      {"a pinned list the manifest cannot hold", [](Twist& t) { t.two_files = true; },
       "The punctuation package has an invalid manifest."},
      // Last: the stand-in goes on stalling this file.
      {"cancelled during a download", [](Twist& t) { t.stall_file = "tokenizer.json"; }, "Install cancelled."},
  };
  for (const Case& c : cases) {
    Twist twist;
    c.twist(twist);
    auto installed = install(twist);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(package())) << c.what;
    // The staging folder stays for the installer to remove.
    EXPECT_TRUE(fs::exists(staging_)) << c.what;
    // Clears this run's staging folder and puts back the true bytes, since a twist may have
    // replaced a served file.
    fs::remove_all(staging_);
    for (const PackageFile& file : files_) {
      site_.serve(fmt::format("Voxtane/voxtane-punct-v2/resolve/{}/{}", kRevision, file.name), file.bytes);
    }
  }
}

TEST_F(PunctuationInstall, OnlyAPublishedAndPinnedPackageIsFetched) {
  // The rows have digests but no revision; the next check has a revision but no digests. Each gap
  // has its own message.
  EXPECT_EQ(punctuation_install_files(pins(3, ""), Id::V2).error(), kUnpublished);
  EXPECT_EQ(punctuation_install_files(pins(3, kRevision, false), Id::V2).error(),
            "The punctuation model download is unavailable: its pinned checksum is not recorded.");
  auto listed = punctuation_install_files(pins(3), Id::V2);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1], (PackageFilePin{"tokenizer.json", files_[1].bytes.size(), sha256_hex(files_[1].bytes)}));

  // Without rows the package has neither revision nor digests: the unpublished sentence comes first.
  const models::PinTables none = models::pin_tables_from(models::PinTable());
  EXPECT_EQ(punctuation_install_files(none, Id::V2).error(), kUnpublished);
  EXPECT_EQ(punctuation_install_files(none, Id::V1).error(),
            "Voxtane Punctuation is not published yet. Its download is unavailable until the upload is complete.");
  // The build's own table has no punctuation rows yet.
  EXPECT_EQ(punctuation_download_url(Id::V2, "model.int8.onnx").error(), kUnpublished);
  // All the refusals above happened without a single request being sent.
  EXPECT_TRUE(site_.server.requests().empty());
}

TEST_F(PunctuationInstall, StagingStaysInsideTheModelsFolder) {
  auto staged = stage_punctuation_package(root(), Id::V1);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->parent_path(), root() / "punctuation");
  EXPECT_TRUE(staged->filename().string().starts_with(".install-voxtane-punct-v1-")) << *staged;
  EXPECT_TRUE(fs::is_directory(*staged));

  // A punctuation folder that leads out of the models folder is refused before anything is made.
  const fs::path other = models_ / "other-models";
  fs::create_directories(other / "models");
  fs::create_directories(other / "outside");
  // The first argument is the target and the second the link, so "punctuation" inside this models
  // folder leads to a sibling of it.
  fs::create_directory_symlink(other / "outside", other / "models" / "punctuation");
  EXPECT_EQ(stage_punctuation_package(other / "models", Id::V1).error(),
            "Optional model files must stay inside the models folder.");
  EXPECT_TRUE(fs::is_empty(other / "outside"));

  // A file where the punctuation folder belongs.
  const fs::path blocked = models_ / "blocked";
  fs::create_directories(blocked);
  write_text_file(blocked / "punctuation", "not a folder");
  auto refused = stage_punctuation_package(blocked, Id::V1);
  ASSERT_FALSE(refused);
  // Only the opening of the message is fixed; what follows it is left open.
  EXPECT_TRUE(refused.error().starts_with("Cannot stage punctuation: ")) << refused.error();
}

}  // namespace
}  // namespace vx::punctuation
