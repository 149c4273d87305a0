/*
 * Checks a folder or program the user picked and records its location. For models,
 * verify_models_bundle compares the listed groups found in the folder with an identity list, file
 * by file, and returns path entries only if all of them pass. locate_models runs that long check
 * without the operation lock, then takes the lock, asks for permission again and writes the
 * entries. locate_converter checks one executable and leaves the saving to save_converter_path.
 * Paths are made canonical before they are compared, so a link cannot hide that a file lies
 * outside the chosen folder.
 */
#include "setup/locate.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "models/bundled_identities.hpp"
#include "models/media_support.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/mapped_file.hpp"
#include "platform/names.hpp"
#include "platform/search_path.hpp"
#include "store/store.hpp"

namespace vx::setup {

namespace fs = std::filesystem;
namespace names = platform::names;

namespace {

constexpr std::string_view kListUnreadable = "The app's model identity list could not be read. Reinstall the app.";
constexpr std::string_view kListUnsupported = "The app's model identity list is unsupported. Reinstall the app.";
constexpr std::string_view kListInvalid = "The app's model identity list is invalid. Reinstall the app.";
constexpr std::string_view kLinksOutside =
    "The models folder links to files outside itself. Choose a complete local bundle.";
constexpr std::string_view kCleanupModelFile = "LFM2.5-1.2B-Instruct-Q4_K_M.gguf";
// The size of one hashing step, both for pieces of a mapping and for the read buffer.
constexpr std::size_t kHashChunk = 64 * 1024;

// The group ids this code can handle; verify_group refuses the list when it meets another.
constexpr std::array<std::string_view, 6> kGroupIds = {"moonshine-runtime", "moonshine-medium", "moonshine-small",
                                                       "cleanup-model",     "cleanup-cpu",      "cleanup-cuda"};

// Both kinds of slash are refused whatever the platform, so joining an accepted name to a folder
// gives a direct entry of that folder.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Plain names joined by "/": no root, no drive, no "." or "..", no empty part.
bool is_plain_relative(std::string_view directory) {
  if (directory.empty()) return false;
  std::size_t start = 0;
  // The condition is <= so that a trailing slash is seen: for "a/" the second pass starts at 2,
  // the size, finds an empty part and refuses. For "a/b" the last start is 4, past the size of 3,
  // and the loop ends.
  while (start <= directory.size()) {
    std::size_t end = directory.find('/', start);
    if (end == std::string_view::npos) end = directory.size();
    const std::string_view part = directory.substr(start, end - start);
    if (!is_plain_component(part) || part.find(':') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Both canonical: `path` is `root` or lies below it, component by component.
bool lies_inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // Comparing components keeps /m/models2 from passing as lying inside /m/models, which a
    // comparison of text prefixes would allow.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Of the ids in kGroupIds this picks moonshine-runtime, cleanup-cpu and cleanup-cuda;
// cleanup-model fails both tests.
bool is_runtime_group(std::string_view id) { return id.ends_with("runtime") || id.starts_with("cleanup-c"); }

// Changes A to Z only and leaves other bytes alone, so UTF-8 names stay intact and the locale has
// no influence.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// A link counts as present even when its target is gone, so a broken one leads to an error later
// instead of passing as an absent group.
bool exists_here(const fs::path& path) { return platform::file_metadata(path, /*follow_links=*/false).has_value(); }

std::string incomplete(std::string_view name) {
  return "The model file " + std::string(name) + " is incomplete or changed. Choose the original model bundle.";
}
std::string mismatched(std::string_view name) {
  return "The model file " + std::string(name) + " does not match this app's supported bundle. Choose the original "
         "models folder.";
}

// One file of a group: inside the root, a plain file of the recorded size whose bytes hash to the
// recorded digest. A file whose identity is not recorded never matches.
Result<> verify_identity(const fs::path& root, const fs::path& folder, const models::BundledIdentityFile& identity) {
  if (!is_plain_component(identity.name)) return fail(std::string(kListInvalid));
  const fs::path entry = folder / identity.name;
  auto canonical = platform::canonical_path(entry);
  if (!canonical) {
    return fail("The model bundle is missing " + identity.name + ". Choose the complete original folder.");
  }
  if (!lies_inside(root, *canonical)) return fail(std::string(kLinksOutside));
  platform::OpenOptions options;
  // The path is already canonical, so a link met here means it changed since. Non-blocking keeps
  // the open of a named pipe from waiting for a writer; the kind check below then refuses it.
  options.no_follow = true;
  options.non_blocking = true;
  auto file = platform::File::open(*canonical, options);
  if (!file) return fail("A model file could not be read. Choose another folder.");
  auto status = file->status();
  if (!status) return fail("A model file could not be inspected.");
  // A link inside the folder resolves to a plain file; the entry itself must be one.
  const auto own = platform::file_metadata(entry, /*follow_links=*/false);
  const bool link = !own || own->kind == platform::FileKind::Symlink;
  // The size is compared before hashing, so a truncated file is refused without reading it
  // through.
  if (link || status->kind != platform::FileKind::Regular || !identity.bytes || status->bytes != *identity.bytes) {
    return fail(incomplete(identity.name));
  }
  const std::uint64_t expected = status->bytes;
  Sha256 digest;
  std::uint64_t seen = 0;
  // Through a mapping where one can be made: the bytes are hashed where the page cache holds
  // them. A file that shrinks meanwhile has not the bytes it was listed with.
  if (auto mapped = platform::MappedFile::map(*file, expected)) {
    // The function captures nothing; the digest reaches it through the context pointer passed to
    // read.
    const auto update = [](void* hash, std::span<const std::byte> bytes) { static_cast<Sha256*>(hash)->update(bytes); };
    // For 150000 bytes the pieces are 65536, 65536 and 18928. The step repeats the same minimum,
    // so `seen` ends exactly at `expected`.
    for (; seen < expected; seen += std::min<std::uint64_t>(kHashChunk, expected - seen)) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, expected - seen));
      if (!mapped->read(seen, piece, update, &digest)) return fail(mismatched(identity.name));
    }
    // The mapping covers only the expected length, so a file that grew meanwhile shows up only by
    // asking for its size again.
    const auto after = file->size();
    if (!after || *after != expected) {
      return fail("A model file changed during verification. Close other model tools and try again.");
    }
    // The recorded digest is lowercased first, so the case of its letters in the list does not
    // matter.
    if (!identity.sha256 || digest.finish_hex() != ascii_lower(*identity.sha256)) return fail(mismatched(identity.name));
    return {};
  }
  // Reached when no mapping could be made: the same digest is built from ordinary reads.
  file->advise_sequential();
  std::vector<std::byte> chunk(kHashChunk);
  for (;;) {
    auto got = file->read_some(chunk);
    if (!got) return fail("A model file could not be read completely.");
    if (*got == 0) break;
    seen += *got;
    // Stopping at the first surplus byte keeps a growing file from prolonging the loop. A file
    // that ends early leaves `seen` too small and is refused after the loop.
    if (seen > expected) return fail("A model file changed during verification. Close other model tools and try again.");
    digest.update(std::span<const std::byte>(chunk.data(), *got));
  }
  if (seen != expected || !identity.sha256 || digest.finish_hex() != ascii_lower(*identity.sha256)) {
    return fail(mismatched(identity.name));
  }
  return {};
}

// Every library in a runtime folder must be one of the group's files: a folder cannot bring a
// library of its own to be loaded beside them.
Result<> check_runtime_libraries(const fs::path& folder, const models::BundledIdentityGroup& group) {
  std::vector<std::string> known;
  for (const auto& file : group.files) known.push_back(ascii_lower(file.name));
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail("The model runtime folder could not be read.");
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // the check of `error` after it is what tells the two apart.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail("The model runtime folder could not be read.");
    const std::string name = ascii_lower(it->path().filename().string());
    // Looking for ".so" anywhere in the name also catches versioned libraries such as libx.so.1.
    // Only direct entries of the folder are looked at, not those of its subfolders.
    const bool library = name.ends_with(".dll") || name.find(".so") != std::string::npos;
    if (library && std::find(known.begin(), known.end(), name) == known.end()) {
      return fail("The model runtime contains an unrecognized library. Choose the original model bundle.");
    }
  }
  if (error) return fail("The model runtime folder could not be read.");
  return {};
}

// The group's canonical folder when it passed, none when it is absent.
Result<std::optional<fs::path>> verify_group(const fs::path& root, const models::BundledIdentityGroup& group) {
  // An unusable group refuses the whole list; it is not skipped.
  if (std::find(kGroupIds.begin(), kGroupIds.end(), group.id) == kGroupIds.end() ||
      !is_plain_relative(group.directory) || group.files.empty()) {
    return fail(std::string(kListInvalid));
  }
  const fs::path folder = root / group.directory;
  bool present = false;
  // For this group the folder alone is not enough: with none of the listed files in it, the group
  // counts as absent. If only some of them are there, it counts as present and the missing ones
  // are errors.
  if (group.id == "cleanup-model") {
    present = std::any_of(group.files.begin(), group.files.end(), [&](const models::BundledIdentityFile& file) {
      return is_plain_component(file.name) && exists_here(folder / file.name);
    });
  } else {
    present = exists_here(folder);
  }
  // Absence is not an error at this point; verify_models_bundle decides which groups it cannot do
  // without.
  if (!present) return std::optional<fs::path>();
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return fail("The " + group.id + " files could not be opened. Choose another models folder.");
  const auto kind = platform::file_metadata(*canonical, /*follow_links=*/false);
  // The directory may itself be a link, so its resolved place is checked against the root before
  // its files are read.
  if (!kind || kind->kind != platform::FileKind::Directory || !lies_inside(root, *canonical)) {
    return fail(std::string(kLinksOutside));
  }
  for (const models::BundledIdentityFile& identity : group.files) {
    VX_RETURN_IF_ERROR(verify_identity(root, *canonical, identity));
  }
  if (is_runtime_group(group.id)) VX_RETURN_IF_ERROR(check_runtime_libraries(*canonical, group));
  return std::optional<fs::path>(*canonical);
}

// The entries are stored as text, so a path that is not valid UTF-8 is refused here and not
// altered to fit.
Result<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!text::is_valid_utf8(text)) return fail("The models folder name could not be read. Choose another local folder.");
  return text;
}

Result<std::string> program_identity_list() {
  auto text = models::identity_list_text();
  if (!text) return fail(std::string(kListUnreadable));
  return std::move(*text);
}

// The whole file name must match, ignoring ASCII case, so a name with a version added to it is
// refused.
bool names_ffmpeg(const fs::path& path) {
  return ascii_lower(path.filename().string()) == std::string(names::kFfmpeg) + std::string(names::kExecutableSuffix);
}

}  // namespace

// The list and the root are checked first, then the groups, then the minimum of a speech runtime
// and one speech model. Only after that are entries built, so a failure returns no partial set.
Result<BundlePaths> verify_models_bundle(std::string_view identity_list, const fs::path& chosen) {
  auto list = models::BundledIdentities::parse(identity_list);
  if (!list) return fail(std::string(kListUnreadable));
  const bool linux_list = list->platform() == "linux-x86_64";
  if (list->schema_version() != 1 || (!linux_list && list->platform() != "windows-x86_64")) {
    return fail(std::string(kListUnsupported));
  }
  // Resolved once here, so that each later test for lying inside the root compares two canonical
  // paths.
  auto root = platform::canonical_path(chosen);
  if (!root) return fail("The models folder could not be opened. Choose an existing folder.");
  const auto kind = platform::file_metadata(*root, /*follow_links=*/false);
  if (!kind || kind->kind != platform::FileKind::Directory) {
    return fail("Choose a folder containing the speech models and their runtime.");
  }

  std::map<std::string, fs::path, std::less<>> verified;
  for (const models::BundledIdentityGroup& group : list->groups()) {
    // A group that is present but damaged fails the whole folder, even one that could have been
    // absent, such as cleanup-cuda.
    VX_ASSIGN_OR_RETURN(std::optional<fs::path> folder, verify_group(*root, group));
    // If an id is listed twice, both groups are verified and the first folder found is kept.
    if (folder && !verified.contains(group.id)) verified.emplace(group.id, std::move(*folder));
  }
  // The returned pointer refers into `verified`, which must not change while the pointers below
  // are in use.
  const auto found = [&](std::string_view id) -> const fs::path* {
    auto it = verified.find(id);
    return it == verified.end() ? nullptr : &it->second;
  };
  if (found("moonshine-runtime") == nullptr) {
    return fail("The speech runtime is missing. Choose the complete models folder, including its runtime.");
  }
  if (found("moonshine-medium") == nullptr && found("moonshine-small") == nullptr) {
    return fail("No supported speech model was found. Choose a folder with Moonshine Medium or Small.");
  }

  // The list's own platform names the files: a Windows list keeps its Windows names.
  const std::string_view moonshine_library = linux_list ? names::kMoonshineLibrary : "moonshine.dll";
  const std::string server = linux_list ? std::string(names::kLlamaServer) : "llama-server.exe";
  BundlePaths entries;
  const auto put = [&entries](const models::BundleKey& key, const fs::path& path) -> Result<> {
    VX_ASSIGN_OR_RETURN(std::string text, path_text(path));
    entries.insert_or_assign(std::string(key.key), std::move(text));
    return {};
  };
  const fs::path& runtime = *found("moonshine-runtime");
  VX_RETURN_IF_ERROR(put(models::kMoonshineLibrary, runtime / moonshine_library));
  VX_RETURN_IF_ERROR(put(models::kMoonshineRuntimeDir, runtime));
  if (const fs::path* medium = found("moonshine-medium")) VX_RETURN_IF_ERROR(put(models::kMoonshineMediumDir, *medium));
  if (const fs::path* small = found("moonshine-small")) VX_RETURN_IF_ERROR(put(models::kMoonshineSmallDir, *small));
  const fs::path* cleanup = found("cleanup-model");
  const fs::path* cpu = found("cleanup-cpu");
  const fs::path* cuda = found("cleanup-cuda");
  // Cleanup is optional and needs its model and at least one server. With only one half present,
  // no cleanup entries are written and the call still succeeds.
  if (cleanup != nullptr && (cpu != nullptr || cuda != nullptr)) {
    VX_RETURN_IF_ERROR(put(models::kCleanupGguf, *cleanup / kCleanupModelFile));
    if (cpu != nullptr) VX_RETURN_IF_ERROR(put(models::kLlamaServerExe, *cpu / server));
    if (cuda != nullptr) VX_RETURN_IF_ERROR(put(models::kLlamaServerCudaExe, *cuda / server));
  }
  return entries;
}

Result<SetupStatus> locate_models(const LocateHost& host, const fs::path& chosen) {
  // These three callbacks are required; identity_list, models_changed and publish may be empty.
  if (!host.ensure_allowed || !host.with_operation_lock || !host.setup_status) {
    return fail(std::string(store::kOperationInterrupted));
  }
  // Asked before the files are read, so a refused request does not first hash a whole bundle.
  VX_RETURN_IF_ERROR(host.ensure_allowed());
  VX_ASSIGN_OR_RETURN(const std::string list, host.identity_list ? host.identity_list() : program_identity_list());
  // The long part, without any lock: reading gigabytes never holds the application up.
  VX_ASSIGN_OR_RETURN(const BundlePaths entries, verify_models_bundle(list, chosen));
  VX_RETURN_IF_ERROR(host.with_operation_lock([&]() -> Result<> {
    // A recording may have started while the files were read.
    VX_RETURN_IF_ERROR(host.ensure_allowed());
    VX_RETURN_IF_ERROR(models::write_located_bundle_paths(host.models_dir, entries));
    // Called after the paths are written and still within the locked operation; its failure
    // becomes the failure of the whole call, although the new paths are already on disk.
    return host.models_changed ? host.models_changed() : Result<>();
  }));
  // Reached only after success and outside the locked operation, so publishing does not run under
  // the lock.
  if (host.publish) host.publish();
  return host.setup_status();
}

Result<SetupStatus> locate_converter(const LocateHost& host, const fs::path& chosen) {
  if (!host.ensure_allowed || !host.with_operation_lock || !host.setup_status) {
    return fail(std::string(store::kOperationInterrupted));
  }
  VX_RETURN_IF_ERROR(host.ensure_allowed());
  auto canonical = platform::canonical_path(chosen);
  if (!canonical) return fail("Cannot open the converter: " + platform::describe_os_error(canonical.error()));
  const auto kind = platform::file_metadata(*canonical, /*follow_links=*/true);
  // The name test sees the resolved file: a link with another name that leads to ffmpeg is
  // accepted, while a link named ffmpeg that leads to a different program is refused.
  if (!kind || kind->kind != platform::FileKind::Regular || !names_ffmpeg(*canonical) ||
      !platform::is_executable_file(*canonical)) {
    return fail("Choose the FFmpeg application file.");
  }
  // The lock and the permission check are handed over as callbacks; this function does not take
  // the lock itself.
  models::MediaInstallHost writer;
  writer.data_dir = host.data_dir;
  writer.with_command_lock = host.with_operation_lock;
  writer.ensure_locate_allowed = host.ensure_allowed;
  VX_RETURN_IF_ERROR(models::save_converter_path(writer, *canonical));
  return host.setup_status();
}

}  // namespace vx::setup
