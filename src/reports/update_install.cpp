/*
 * Replaces the installed program with a downloaded package and keeps the old files until the new
 * program has taken over. install_update first has the models released, then unpacks into a
 * staging folder inside the prefix, swaps the files in by renaming, and hands the staged record to
 * the restart callback. Up to the swap the installed files are untouched; a failed swap undoes its
 * own steps. start_installed_update uses the backup to put the old files back if the new program
 * cannot start. The entry list must name folders before their contents, as the swap walks it
 * forwards and the restore backwards.
 */
#include "reports/update_install.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "models/archive_unpack.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "platform/replace_process.hpp"
#include "reports/update_state.hpp"
#include "store/uuids.hpp"

namespace vx::reports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".voxtane-update-";

std::unexpected<std::string> fail_with(const std::string& what, const std::error_code& error) {
  return std::unexpected(what + ": " + error.message());
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// One swapped file or made folder, for undoing.
struct Step {
  fs::path relative;
  // Each flag is set after its operation has succeeded, so undo reverses what was really done. A
  // folder that already existed leaves all three false.
  bool folder_made = false;
  bool old_moved = false;
  bool new_placed = false;
};

// Goes backwards, so a made folder has lost its new files before it is removed; the removal fails
// harmlessly on a folder that is not empty. Within a step the new file leaves before the old one
// returns, because both use the same path. Errors are ignored so that the remaining steps still
// run.
void undo(const StagedUpdate& staged, const std::vector<Step>& steps) {
  std::error_code ignored;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    const fs::path target = staged.prefix / step->relative;
    if (step->new_placed) fs::rename(target, staged.staging / step->relative, ignored);
    if (step->old_moved) fs::rename(staged.backup / step->relative, target, ignored);
    if (step->folder_made) fs::remove(target, ignored);
  }
}

}  // namespace

// Works on the path's text: /opt/app/bin/voxtane gives /opt/app. The mark file must be there too,
// so a copy of the program in some other bin folder does not have its surroundings replaced.
Result<fs::path> installed_prefix(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (executable.filename() != "voxtane" || bin.filename() != "bin") {
    return fail("the running program " + executable.string() + " is not PREFIX/bin/voxtane");
  }
  const fs::path prefix = bin.parent_path();
  std::error_code error;
  if (!fs::is_regular_file(prefix / kLayoutMark, error)) {
    return fail("no " + std::string(kLayoutMark) + " beside " + executable.string());
  }
  return prefix;
}

Result<StagedUpdate> stage_update(const fs::path& prefix, const fs::path& package) {
  StagedUpdate staged;
  staged.prefix = prefix;
  const std::string id = store::new_hyphenated_uuid();
  // Inside the prefix, so that the swap can rename files instead of copying them. Both folders
  // share the prefix by which remove_update_leftovers finds them.
  staged.staging = prefix / (std::string(kStagingPrefix) + id);
  staged.backup = prefix / (std::string(kStagingPrefix) + id + ".old");
  std::error_code error;
  if (!fs::create_directory(staged.staging, error) || error) return fail_with("cannot make the staging folder", error);
  const auto abandon = [&](std::string reason) -> Result<StagedUpdate> {
    remove_tree(staged.staging);
    return fail(std::move(reason));
  };

  auto reader = platform::ArchiveReader::open(package, platform::ArchiveKind::Tar);
  if (!reader) return abandon("cannot open the package: " + reader.error().text);
  std::uint64_t total = 0;
  for (std::size_t count = 0;; ++count) {
    auto entry = reader->next();
    if (!entry) return abandon("the package is damaged: " + entry.error());
    if (!*entry) break;
    // The count is of entries already unpacked and the end is tested first, so an archive with
    // exactly the limit passes and one more entry fails.
    if (count >= kUpdateEntryLimit) return abandon("the package has more than 10,000 entries");
    const auto& e = **entry;
    const auto parts = e.path ? models::safe_archive_path(*e.path) : std::nullopt;
    if (!parts) return abandon("the package holds an unsafe path");
    const fs::path relative = models::joined_path({}, *parts);
    const fs::path target = staged.staging / relative;
    // Drops write access for group and others and the set-user and set-group bits: 0777 and 04755
    // both become 0755, 0664 becomes 0644. Folders get 0700 added below, so that later entries can
    // still be written into them.
    const unsigned mode = e.mode.value_or(0644) & 0755;
    if (e.type == platform::ArchiveEntryType::Folder) {
      fs::create_directories(target, error);
      if (error) return abandon("cannot unpack " + relative.string() + ": " + error.message());
      ::chmod(target.c_str(), mode | 0700);
    } else if (e.type == platform::ArchiveEntryType::File) {
      fs::create_directories(target.parent_path(), error);
      if (error) return abandon("cannot unpack " + relative.string() + ": " + error.message());
      // The limit covers all files together; each one may use what the earlier ones left.
      auto written = models::write_archive_entry(*reader, target, kUpdateBytesLimit - total);
      if (!written) return abandon("cannot unpack " + relative.string() + ": " + written.error());
      total += *written;
      ::chmod(target.c_str(), mode);
    } else {
      // Links are refused as well, since a later entry could be written through one to a place
      // outside the staging folder.
      return abandon("the package holds " + relative.string() + ", which is neither a file nor a folder");
    }
    staged.entries.push_back(relative);
  }
  // Checked before any installed file is touched. The mark is required because installed_prefix
  // would refuse the next update without it.
  for (std::string_view required : {std::string_view("bin/voxtane"), std::string_view("bin/voxtane-cli"), kLayoutMark}) {
    if (!fs::is_regular_file(staged.staging / required, error)) {
      return abandon("the package has no " + std::string(required));
    }
  }
  // Folders first, each before what it holds; the archive's own order may differ.
  std::vector<fs::path> ordered;
  // Walking the disk also finds folders that the archive implied through a file's path without
  // listing them, and names a repeated entry once.
  for (fs::recursive_directory_iterator it(staged.staging, error), end; !error && it != end; it.increment(error)) {
    ordered.push_back(fs::relative(it->path(), staged.staging));
  }
  if (error) return abandon("cannot list the staging folder: " + error.message());
  staged.entries = std::move(ordered);
  return staged;
}

Result<> swap_in_update(const StagedUpdate& staged) {
  std::vector<Step> steps;
  const auto undo_all = [&](std::string reason) -> Result<> {
    undo(staged, steps);
    remove_tree(staged.staging);
    remove_tree(staged.backup);
    return fail(std::move(reason));
  };
  std::error_code error;
  if (!fs::create_directory(staged.backup, error) || error) {
    return undo_all("cannot make the backup folder: " + error.message());
  }
  for (const fs::path& relative : staged.entries) {
    const fs::path source = staged.staging / relative;
    const fs::path target = staged.prefix / relative;
    Step step{relative};
    // Links are not followed: an installed link to a file is itself moved to the backup, and a
    // link where the package has a folder stops the swap.
    const auto source_status = fs::symlink_status(source, error);
    if (error) return undo_all("cannot read " + source.string() + ": " + error.message());
    const auto target_status = fs::symlink_status(target, error);
    const bool target_exists = !error && target_status.type() != fs::file_type::not_found;
    if (fs::is_directory(source_status)) {
      if (target_exists && !fs::is_directory(target_status)) {
        return undo_all(target.string() + " is not a folder");
      }
      if (!target_exists) {
        fs::create_directory(target, error);
        if (error) return undo_all("cannot make " + target.string() + ": " + error.message());
        step.folder_made = true;
      }
      steps.push_back(step);
      continue;
    }
    if (target_exists) {
      if (fs::is_directory(target_status)) return undo_all(target.string() + " is a folder");
      fs::create_directories((staged.backup / relative).parent_path(), error);
      if (error) return undo_all("cannot keep " + target.string() + ": " + error.message());
      fs::rename(target, staged.backup / relative, error);
      if (error) return undo_all("cannot keep " + target.string() + ": " + error.message());
      step.old_moved = true;
    }
    fs::rename(source, target, error);
    if (error) {
      // The old file may already be in the backup. Without recording this unfinished step, undo
      // would not bring it back and the target would be missing.
      steps.push_back(step);
      return undo_all("cannot place " + target.string() + ": " + error.message());
    }
    step.new_placed = true;
    steps.push_back(step);
  }
  // Just emptied folders are left in staging. The backup stays, because the new program has yet to
  // start.
  remove_tree(staged.staging);
  (void)platform::sync_directory(staged.prefix);
  return {};
}

Result<> restore_update_backup(const StagedUpdate& staged) {
  std::error_code error;
  // Deepest first, so that a folder the update added is empty by the time it is reached.
  for (auto it = staged.entries.rbegin(); it != staged.entries.rend(); ++it) {
    const fs::path target = staged.prefix / *it;
    const fs::path kept = staged.backup / *it;
    if (fs::is_directory(fs::symlink_status(target, error))) {
      // A folder of the same name in the backup shows that it held a replaced file and so existed
      // before the update; it is left alone.
      if (!fs::exists(kept, error) && fs::is_empty(target, error)) fs::remove(target, error);
      continue;
    }
    // A kept file is renamed over the new one. Without a kept file the update added the target, so
    // it is removed.
    if (fs::exists(fs::symlink_status(kept, error))) {
      fs::rename(kept, target, error);
    } else {
      fs::remove(target, error);
    }
    // Stops with the backup still on disk, so the old files not yet put back are not lost.
    if (error) return fail_with("cannot put back " + it->string(), error);
  }
  remove_tree(staged.backup);
  return {};
}

// Removes staging and backup folders alike, so it must not run while an install is under way or
// its backup may still be needed.
void remove_update_leftovers(const fs::path& prefix) {
  std::error_code error;
  for (fs::directory_iterator it(prefix, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) remove_tree(it->path());
  }
}

void fail_update_install(UpdateInstallHost& host, std::string_view why) {
  std::fprintf(stderr, "Voxtane could not install the update: %.*s\n", static_cast<int>(why.size()), why.data());
  set_update_install_failed(*host.status);
  host.resources->clear_update_restart();
  if (host.publish) host.publish();
}

void install_update(UpdateInstallHost& host, DownloadedUpdate update) {
  // The package is not kept past this task, whatever its outcome; a next try downloads afresh.
  struct PackageFile {
    fs::path path;
    ~PackageFile() {
      std::error_code ignored;
      if (!path.empty()) fs::remove(path, ignored);
    }
  } package{update.package_file};

  // The models go before the files: a running server or a loaded model holds files of its own.
  (void)host.resources->stop_local_text_server();
  host.resources->request_speech_release();
  if (auto released = host.wait_for_speech_release ? host.wait_for_speech_release() : Result<>(); !released) {
    return fail_update_install(host, released.error());
  }
  auto prefix = installed_prefix(host.executable);
  if (!prefix) return fail_update_install(host, prefix.error());
  auto staged = stage_update(*prefix, package.path);
  if (!staged) return fail_update_install(host, staged.error());
  if (auto swapped = swap_in_update(*staged); !swapped) return fail_update_install(host, swapped.error());
  // The new files are already in place here, so they must be taken out again; otherwise the old
  // process would go on running beside a changed installation.
  if (!host.restart) {
    (void)restore_update_backup(*staged);
    return fail_update_install(host, "nothing here can restart the application");
  }
  UpdateRestart restart{std::move(*staged), *prefix / "bin" / std::string(platform::names::kAppExecutable)};
  host.restart(std::move(restart));
}

void spawn_update_install(std::shared_ptr<UpdateInstallHost> host, DownloadedUpdate update, TaskPool& pool) {
  // The task gets a copy of the update, so the package path is still at hand below when the pool
  // refuses the task and the file must be deleted here.
  auto submitted = pool.submit("update install", [host, update]() mutable { install_update(*host, std::move(update)); });
  if (!submitted) {
    std::error_code ignored;
    fs::remove(update.package_file, ignored);
    fail_update_install(*host, submitted.error());
  }
}

// A successful replacement does not come back, so reaching the next line means that the new
// program did not start. After the restore the same path holds the old program, which is started
// with the same arguments. Returning at all is therefore a failure.
Result<> start_installed_update(const UpdateRestart& restart, char* const* argv) {
  auto started = platform::replace_process(restart.program, argv);
  std::fprintf(stderr, "Voxtane could not start the updated program: %s\n",
               started ? "it returned" : started.error().c_str());
  if (auto restored = restore_update_backup(restart.staged); !restored) {
    return fail("the old files could not be put back: " + restored.error());
  }
  // The old program is back at the same place.
  auto old = platform::replace_process(restart.program, argv);
  return fail(old.error());
}

}  // namespace vx::reports
