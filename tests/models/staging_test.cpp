/*
 * Runs the staging calls on real temporary folders: naming and making a staging folder, moving it
 * over an installed model, and comparing a file with its pinned size and digest. FailingFs wraps
 * the real file calls and makes chosen renames or the removal fail, so the activation table can
 * reach the rollback paths on a healthy disk. That table builds a new tree for each row, while the
 * refusal table shares one tree, so its rows must leave the tree as it was.
 */
#include "models/staging.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/digest.hpp"
#include "models/model_verification.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

TEST(ModelsStaging, NamesCarryAFreshVersionFourUuid) {
  // The fixed 4 is the version digit, and [89ab] is the variant digit, whose top two bits are 10.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    std::string name;
    std::string pattern;
  };
  const Case cases[] = {
      {model_staging_name("whisper-tiny"), "\\.install-whisper-tiny-" + uuid},
      {cpu_runtime_staging_name(), "\\.install-sherpa-runtime-" + uuid},
      {gpu_runtime_staging_name(), "\\.gpu-runtime-" + uuid},
      {bonsai_runtime_staging_name(), "\\.bonsai-runtime-" + uuid},
      {media_staging_name(), "\\.media-install-" + uuid},
  };
  for (const Case& c : cases) EXPECT_TRUE(std::regex_match(c.name, std::regex(c.pattern))) << c.name;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(model_staging_name("m"));
  // The set drops duplicates, so 100 means that no two names were equal.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ModelsStaging, CreatingTheStagingFolder) {
  TempDir tmp;
  const fs::path models = tmp / "models";
  fs::create_directories(models / "optional");
  auto staging = create_model_staging_folder(models, models / "optional", "whisper-tiny");
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_TRUE(fs::is_directory(*staging));
  EXPECT_EQ(staging->parent_path(), models / "optional");

  EXPECT_TRUE(staging_folder_error({}));
  EXPECT_EQ(staging_folder_error(std::make_error_code(std::errc::file_exists)).error(),
            "Cannot create a staging folder: File exists");
  // The single-level create refuses an existing entry and a missing parent.
  const StagingFs& real = real_staging_fs();
  EXPECT_EQ(real.create_folder(*staging), std::make_error_code(std::errc::file_exists));
  // This parent lies inside the models folder, so it passes the containment check and fails in the
  // create itself.
  EXPECT_EQ(create_model_staging_folder(models, models / "optional/absent", "m").error(),
            "Cannot create a staging folder: No such file or directory");
  // This folder does not exist either, yet the containment error wins: the place is checked before
  // anything is created.
  EXPECT_EQ(create_model_staging_folder(models, tmp / "elsewhere", "m").error(),
            "Optional model files must stay inside the models folder.");
}

// Real calls, with the n-th rename (counted from 1) failing with `error`.
struct FailingFs {
  std::vector<int> failing;
  std::errc error = std::errc::permission_denied;
  bool removal_fails = false;
  int renames = 0;
  // The two replaced calls hold a pointer to this object, so it must stay where it was built,
  // uncopied, while they are in use.
  StagingFs calls;

  FailingFs(std::vector<int> fail_at, std::errc code, bool keep_backup = false)
      : failing(std::move(fail_at)), error(code), removal_fails(keep_backup), calls(real_staging_fs()) {
    calls.rename = [this](const fs::path& from, const fs::path& to) {
      // Counts before comparing, so the first rename is 1, and a rename that is made to fail uses
      // up a number as well.
      ++renames;
      if (std::find(failing.begin(), failing.end(), renames) != failing.end()) return std::make_error_code(error);
      return real_staging_fs().rename(from, to);
    };
    calls.remove_all = [this](const fs::path& path) {
      // When removal is set to fail, nothing is deleted and nothing is reported, since this call
      // returns no result.
      if (!removal_fails) real_staging_fs().remove_all(path);
    };
  }
};

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Over an existing model the renames come in this order: 1 moves the old folder aside, 2 moves the
// staged one in, and 3, made after a failed 2, moves the old one back. With no target, rename 1 is
// already the move into place, which is why position 1 gives two different errors below.
TEST(ModelsStaging, ActivationNeverLeavesAModelHalfReplaced) {
  struct Case {
    const char* what;
    bool target_exists;
    std::vector<int> failing;
    std::errc error;
    bool removal_fails;
    std::optional<std::string> result;
    std::string target_holds;  // "new", "old" or "" for no target
    bool staging_left;
    bool backup_left;
  };
  const Case cases[] = {
      {"into an empty place", false, {}, {}, false, {}, "new", false, false},
      {"over an existing model", true, {}, {}, false, {}, "new", false, false},
      {"the only rename fails", false, {1}, std::errc::permission_denied, false,
       "Cannot activate the downloaded speech model: Permission denied", "", true, false},
      {"the old copy cannot be moved aside", true, {1}, std::errc::device_or_resource_busy, false,
       "Cannot back up the existing speech model: Device or resource busy", "old", true, false},
      {"the new copy cannot be moved in", true, {2}, std::errc::permission_denied, false,
       "Cannot activate the downloaded speech model: Permission denied", "old", true, false},
      {"neither the new copy nor the old one can be moved back", true, {2, 3}, std::errc::io_error, false,
       "Cannot activate the downloaded speech model: Input/output error", "", true, true},
      {"the backup cannot be removed", true, {}, {}, true, {}, "new", false, true},
  };
  // With {2, 3} failing, the old folder has become the backup and cannot return: the target is
  // gone, but staging and backup both remain on disk. The last row still counts as success,
  // because the new model is already in place when removing the backup fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path models = tmp / "models";
    const fs::path optional = models / "optional";
    const fs::path target = optional / "whisper-tiny";
    const fs::path staging = optional / ".install-whisper-tiny-x";
    fs::create_directories(staging);
    write_text_file(staging / "model.onnx", "new");
    if (c.target_exists) {
      fs::create_directories(target);
      write_text_file(target / "model.onnx", "old");
    }
    FailingFs seam(c.failing, c.error, c.removal_fails);
    auto activated = activate_staged_folder(models, staging, target, "speech model", seam.calls);
    EXPECT_EQ(activated ? std::nullopt : std::optional<std::string>(activated.error()), c.result);
    if (c.target_holds.empty()) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read_text_file(target / "model.onnx"), c.target_holds);
    }
    EXPECT_EQ(fs::exists(staging), c.staging_left);
    std::vector<std::string> backups;
    // The end of the backup name is not known beforehand, so it is found by its prefix.
    for (const std::string& name : entries(optional)) {
      if (name.starts_with("whisper-tiny.backup-")) backups.push_back(name);
    }
    // Must stop here on a mismatch, because backups[0] is read next.
    ASSERT_EQ(backups.size(), c.backup_left ? 1u : 0u);
    if (c.backup_left) {
      EXPECT_TRUE(std::regex_match(backups[0], std::regex("whisper-tiny\\.backup-[0-9a-f]{8}")));
      EXPECT_EQ(read_text_file(optional / backups[0] / "model.onnx"), "old");
    }
  }
}

TEST(ModelsStaging, ActivationRefusesPathsItCannotName) {
  TempDir tmp;
  const fs::path models = tmp / "models";
  const fs::path staging = models / "optional/.install-x-1";
  fs::create_directories(staging);
  fs::create_directories(models / "optional/x");
  struct Case {
    fs::path target;
    std::string error;
  };
  // The first target ends in "..", so it gives no folder name. The third begins with the models
  // folder but leaves it: the three ".." lead from new to optional, to models and to tmp, giving
  // tmp/escape.
  const Case cases[] = {
      {models / "optional/x/..", "The model path is not valid."},
      {tmp / "outside", "Optional model files must stay inside the models folder."},
      {models / "optional/new/../../../escape", "Optional model files must stay inside the models folder."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(activate_staged_folder(models, staging, c.target, "speech model").error(), c.error) << c.target;
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(fs::is_directory(models / "optional/x"));
  }
  EXPECT_EQ(activate_staged_folder(models, tmp / "stray", models / "optional/y", "speech model").error(),
            "Optional model files must stay inside the models folder.");
}

TEST(ModelsStaging, FileMatchesPin) {
  TempDir tmp;
  const std::string bytes = "pinned model bytes";
  const std::string sha = test_support::sha256_of(bytes);
  std::string upper = sha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write_text_file(tmp / "model.bin", bytes);
  write_text_file(tmp / "longer.bin", bytes + "!");
  // As long as the pinned bytes, so the size agrees and the digest has to decide; longer.bin is
  // settled by size, 19 against 18.
  write_text_file(tmp / "other.bin", std::string(bytes.size(), 'x'));
  fs::create_directories(tmp / "folder");
  fs::create_symlink(tmp / "model.bin", tmp / "link.bin");

  struct Case {
    std::string name;
    std::string digest;
    bool matches;
    bool hashes;
  };
  // The link points to a matching file and still fails without hashing, so links are not followed.
  // A missing file or a folder is a plain mismatch, not an error.
  const Case cases[] = {
      {"model.bin", sha, true, true},        {"model.bin", upper, true, true},
      {"other.bin", sha, false, true},       {"longer.bin", sha, false, false},
      {"absent.bin", sha, false, false},     {"folder", sha, false, false},
      {"link.bin", sha, false, false},
  };
  for (const Case& c : cases) {
    // The counter is a running total, so a rise during the call shows that the file was hashed.
    const std::uint64_t before = bytes_hashed_total();
    auto matched = file_matches_pin(tmp / c.name, bytes.size(), c.digest);
    ASSERT_TRUE(matched) << c.name << ": " << matched.error();
    EXPECT_EQ(*matched, c.matches) << c.name;
    EXPECT_EQ(bytes_hashed_total() > before, c.hashes) << c.name;
  }
}

}  // namespace
}  // namespace vx::models
