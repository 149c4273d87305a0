/*
 * Installs a pinned FFmpeg build below the data folder's "tools" and records the converter's path
 * in a JSON file. A task first passes its gates, takes the process-wide lock and raises the
 * running flag. The installer then reuses an installation that still works, or downloads, unpacks,
 * checks and test-runs a new one in a staging folder. A finished build is renamed into place only
 * after those checks, and its path is saved last, under the command lock. Failures return before
 * that save, so the recorded path stays as it was.
 */
#include "models/media_support.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "models/archive_unpack.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"
#include "store/uuids.hpp"

namespace vx::models {

namespace fs = std::filesystem;
namespace names = platform::names;

namespace {

constexpr std::size_t kMaxRedirectAddresses = 5;
constexpr std::size_t kCopyBuffer = 8192;
constexpr std::size_t kMaxProbeOutput = 8192;
constexpr std::chrono::milliseconds kExitPoll{40};
constexpr std::chrono::milliseconds kReaderPoll{100};

constexpr std::string_view kUnsafePath = "The media package contains an unsafe path.";
constexpr std::string_view kFfmpegLegalPage = "https://ffmpeg.org/legal.html";

// Runs its function when the scope ends, however it ends.
template <typename Fn>
class ScopeExit {
 public:
  // The function runs inside a destructor, where an escaping exception would end the process, so
  // it must not throw.
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  Fn fn_;
};

// Held for a whole install; a second install tries it once and gives up.
std::mutex& media_install_lock() {
  static std::mutex lock;
  return lock;
}

// Separate from the lock, so that asking whether an install runs never touches the lock.
std::atomic<bool>& media_install_flag() {
  static std::atomic<bool> running{false};
  return running;
}

// Windows reserves these names whatever extension follows, so only the text before the first dot
// counts: "NUL.txt" is refused as "nul" and "com1.dll" as "com1", while "com10" and "com0" pass.
bool is_reserved_device(std::string_view part) {
  const std::string stem = text::ascii_lower(part.substr(0, part.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// Windows drops a trailing space or dot from a name, so two different entries could otherwise land
// on one file. The character list also covers ":", which would open an alternate stream there.
bool is_safe_part(std::string_view part) {
  constexpr std::string_view kForbidden = "<>:\"|?*";
  for (const char c : part) {
    if (static_cast<unsigned char>(c) < 32 || kForbidden.find(c) != std::string_view::npos) return false;
  }
  return !part.ends_with(' ') && !part.ends_with('.') && !is_reserved_device(part);
}

fs::path tools_folder(const fs::path& data_dir) { return data_dir / "tools"; }

Result<platform::ArchiveReader> open_media_archive(const fs::path& archive) {
  auto reader = platform::ArchiveReader::open(archive, platform::ArchiveKind::Zip, kCopyBuffer);
  if (!reader) {
    if (reader.error().file_unreadable) {
      return fail(fmt::format("The downloaded package could not be opened: {}", reader.error().text));
    }
    return fail(fmt::format("The downloaded package is not a readable archive: {}", reader.error().text));
  }
  return std::move(*reader);
}

std::string read_failure(std::string_view detail) {
  return fmt::format("The media package could not be read: {}", detail);
}

// The next entry, none at the end; a damaged header is the package's reading failure.
Result<std::optional<platform::ArchiveEntry>> next_entry(platform::ArchiveReader& reader) {
  auto next = reader.next();
  if (!next) return fail(read_failure(next.error()));
  return std::move(*next);
}

// The archive's entry count, read from its headers alone, before anything is written.
Result<> check_entry_count(const fs::path& archive) {
  // Uses a reader of its own, so the unpacking afterwards starts again at the first entry.
  VX_ASSIGN_OR_RETURN(platform::ArchiveReader reader, open_media_archive(archive));
  for (std::size_t count = 0;; ++count) {
    VX_ASSIGN_OR_RETURN(const auto entry, next_entry(reader));
    if (!entry) return {};
    // The test comes when one more entry has been read, so exactly kMaxMediaEntries entries pass
    // and the next one fails.
    if (count == kMaxMediaEntries) return fail("The media package contains more files than expected.");
  }
}

// At most the declared size plus one byte, so that an entry holding more than it declares is told
// from a complete one.
Result<> copy_media_entry(platform::ArchiveReader& reader, const fs::path& target, std::uint64_t declared,
                          std::optional<unsigned> mode) {
  // The mask drops group and other write permission and the set-id bits: 0777 becomes 0755 and
  // 0666 becomes 0644. An entry without a mode gets 0644.
  const unsigned permissions = mode ? (*mode & 0755u) : 0644u;
  auto file = platform::File::create_or_truncate(target, permissions);
  if (!file) return fail(fmt::format("Cannot unpack the media package: {}", file.error().text()));
  // An existing file keeps its old mode through a truncation; the entry's is the one that counts.
  std::error_code ec;
  fs::permissions(target, static_cast<fs::perms>(permissions), fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("Cannot unpack the media package: {}", ec.message()));
  std::array<std::byte, kCopyBuffer> buffer{};
  // At the largest value, adding one would wrap to 0 and nothing would be copied.
  const std::uint64_t limit = declared == std::numeric_limits<std::uint64_t>::max() ? declared : declared + 1;
  std::uint64_t copied = 0;
  while (copied < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    auto got = reader.read(std::span<std::byte>(buffer).first(want));
    if (!got) return fail(fmt::format("The media package could not be unpacked: {}", got.error()));
    if (*got == 0) break;
    if (auto written = file->write_all(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
        !written) {
      return fail(fmt::format("The media package could not be unpacked: {}", written.error().text()));
    }
    copied += *got;
  }
  // Closed explicitly, because some write errors only show up at close and the destructor could
  // not report them.
  if (auto closed = file->close(); !closed) {
    return fail(fmt::format("The media package could not be unpacked: {}", closed.error().text()));
  }
  // Catches both directions. For a declared 100 the loop stops at 101, so a longer entry gives 101
  // and a cut one gives less than 100.
  if (copied != declared) return fail("The media package could not be unpacked completely.");
  return {};
}

// The names in a folder; the system's text when it cannot be listed.
Result<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A failed increment also ends the loop, so the error is looked at after it; a listing that
  // broke off halfway is never returned as complete.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fail(fmt::format("The unpacked converter could not be checked: {}", ec.message()));
  return entries;
}

// Reads the program's output until its end, 8,192 bytes, or a stop with nothing left to read.
std::string read_probe_output(const platform::UniqueFd& fd, const std::stop_token& stop) {
  std::string output;
  std::array<char, 4096> buffer{};
  while (output.size() < kMaxProbeOutput) {
    pollfd entry{fd.get(), POLLIN, 0};
    // After a stop the poll no longer waits. Output already in the pipe is still drained, but a
    // pipe that some other process keeps open cannot hold the reader up.
    const int timeout = stop.stop_requested() ? 0 : static_cast<int>(kReaderPoll.count());
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (stop.stop_requested()) break;
      continue;
    }
    // Limits the last read to what is left of the cap, so the output never exceeds it.
    const std::size_t room = std::min(buffer.size(), kMaxProbeOutput - output.size());
    const ssize_t got = ::read(fd.get(), buffer.data(), room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return output;
}

// Accepts only lowercase hex in the 8-4-4-4-12 layout, with hyphens at positions 8, 13, 18 and 23.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The repaired installation "converter.json" names, when it is tools/B-repair-{uuid}/bin/ffmpeg.
std::optional<fs::path> configured_repair_folder(const fs::path& data_dir, const fs::path& tools,
                                                 std::string_view build_name) {
  // A file that is absent, unreadable or not a single JSON string means no repaired installation;
  // the installer then goes on without one.
  auto bytes = store::read_file_capped(data_dir / kConverterFile);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  // Normalised as text, without touching the disk, so that ".." parts cannot make a path elsewhere
  // look like a child of the tools folder.
  const fs::path program = fs::path(parsed->get<std::string>()).lexically_normal();
  // The program lies two levels below its installation, hence the two parent steps. The path is
  // then rebuilt from that folder and must come out the same, which rules out other program names
  // or subfolders.
  const fs::path folder = program.parent_path().parent_path();
  if (folder.parent_path() != tools.lexically_normal() || program != media_converter_program(folder)) {
    return std::nullopt;
  }
  const std::string name = folder.filename().string();
  const std::string prefix = fmt::format("{}-repair-", build_name);
  if (!name.starts_with(prefix) || !is_uuid_text(std::string_view(name).substr(prefix.size()))) return std::nullopt;
  return folder;
}

// An installation that still passes its checks and the probe.
bool installation_works(const fs::path& folder, std::chrono::milliseconds probe_deadline) {
  // Links are followed, so a program that is a link counts by its target. The file checks come
  // before the probe, which actually starts the program.
  const fs::path program = media_converter_program(folder);
  const auto meta = platform::file_metadata(program, /*follow_links=*/true);
  if (!meta || meta->kind != platform::FileKind::Regular) return false;
  return check_media_files(folder) && probe_converter_version(program, probe_deadline);
}

// Steps 5 to 12 of an attempt in its staging folder: the activated folder's path.
Result<fs::path> fetch_and_activate(const MediaInstallHost& host, const MediaPackage& package, const fs::path& tools,
                                    const fs::path& staging) {
  // The archive lies inside the staging folder, so one removal clears it along with everything
  // unpacked.
  const fs::path archive = staging / kMediaPinFile;
  const DownloadEndpoints& endpoints = host.endpoints;
  const RedirectPolicy redirects = [&endpoints](const ParsedUrl& target, std::size_t requested) {
    return media_redirect_policy(endpoints, target, requested);
  };
  VX_RETURN_IF_ERROR(download_media_package(endpoints, redirects, package.url, archive, package.bytes, package.sha256));
  VX_RETURN_IF_ERROR(unpack_media_package(archive, staging, package.build_name));
  std::error_code ignored;
  // Removed early to free the space. A failure doesn't matter, as the staging folder goes later
  // anyway.
  fs::remove(archive, ignored);

  const fs::path staged = staging / package.build_name;
  // These steps all work on the staged folder, and activation follows only when each has passed.
  // The file checks run before the program is started.
  VX_RETURN_IF_ERROR(check_media_files(staged));
  VX_RETURN_IF_ERROR(write_media_provenance(staged, package));
  VX_RETURN_IF_ERROR(probe_converter_version(media_converter_program(staged), host.probe_deadline));
  // Links are not followed, so even a dangling link under that name counts as taken and the new
  // build goes to a repair folder beside it.
  const bool taken = platform::file_metadata(tools / package.build_name, /*follow_links=*/false).has_value();
  const std::string name =
      taken ? fmt::format("{}-repair-{}", package.build_name, store::new_hyphenated_uuid()) : package.build_name;
  return activate_media_folder(tools, staged, name);
}

}  // namespace

Result<MediaPackage> media_package(const PinTable& table, const DownloadEndpoints& endpoints) {
  constexpr std::string_view kLabel = "media support";
  VX_ASSIGN_OR_RETURN(PlannedDownload planned, planned_download(table, endpoints, PinSource::Release,
                                                                pin_family::kMediaSupport, kMediaPinModel,
                                                                kMediaPinFile, kLabel));
  // Looked up with the same keys as the plan above; the lines below rely on the row being there.
  const PinRow* row = table.find(pin_family::kMediaSupport, kMediaPinModel, kMediaPinFile);
  const std::string_view asset = row->remote_path;
  // Cuts the four characters of ".zip", so "build.zip" gives "build". The min keeps a shorter name
  // from wrapping the length around.
  const std::string_view build = asset.substr(0, asset.size() - std::min<std::size_t>(asset.size(), 4));
  const auto parts = media_entry_parts(build);
  // The build name becomes a folder below the tools folder and the top folder expected in the
  // archive, so it must be exactly one acceptable path part that the splitting left unchanged.
  if (!asset.ends_with(".zip") || !parts || parts->size() != 1 || (*parts)[0] != build) {
    return fail(fmt::format("The {} download is unavailable: its pinned checksum is not recorded.", kLabel));
  }
  MediaPackage package;
  package.url = std::move(planned.url);
  package.sha256 = std::move(planned.sha256);
  package.bytes = planned.bytes;
  package.build_name = std::string(build);
  package.build_scripts_url = fmt::format("https://{}/{}", endpoints.github_host, row->repository);
  return package;
}

bool media_redirect_policy(const DownloadEndpoints& endpoints, const ParsedUrl& target, std::size_t requested) {
  // The maker's release host is added for redirects here only; the endpoints themselves stay
  // unchanged.
  const HostSet trusted = endpoints.github.joined(HostSet{{std::string(kMakerReleaseHost)}, {}});
  return target.scheme == "https" && !target.host.empty() && trusted.contains(target.host) &&
         requested < kMaxRedirectAddresses;
}

std::optional<std::vector<std::string>> media_entry_parts(std::string_view stored_name) {
  // The shared reader refuses empty names, NULs, roots, drives and ".."; the rest is this package's.
  auto parts = safe_archive_path(stored_name);
  if (!parts) return std::nullopt;
  if (!std::all_of(parts->begin(), parts->end(), [](const std::string& part) { return is_safe_part(part); })) {
    return std::nullopt;
  }
  return parts;
}

Result<> unpack_media_package(const fs::path& archive, const fs::path& staging, std::string_view build_name) {
  // The entry count is checked in a separate pass first, so an archive with too many entries fails
  // before a file is written.
  VX_RETURN_IF_ERROR(check_entry_count(archive));
  VX_ASSIGN_OR_RETURN(platform::ArchiveReader reader, open_media_archive(archive));
  std::uint64_t total = 0;
  while (true) {
    VX_ASSIGN_OR_RETURN(const auto next, next_entry(reader));
    if (!next) return {};
    const platform::ArchiveEntry& entry = *next;
    if (entry.encrypted) return fail(read_failure("encrypted entries are not supported"));
    const auto parts = entry.path ? media_entry_parts(*entry.path) : std::nullopt;
    if (!parts) return fail(std::string(kUnsafePath));
    // Every entry has to lie below the build's own folder, since that folder alone is checked and
    // moved into place afterwards.
    if (!begins_with_folder(*parts, build_name)) return fail("The media package contains unexpected files.");
    if (entry.type == platform::ArchiveEntryType::Symlink || entry.type == platform::ArchiveEntryType::Hardlink) {
      return fail("The media package contains links, which are not installed.");
    }
    // An entry without a declared size counts as 0 and then passes only if it is empty, as the
    // copy compares the real length with this number.
    const std::uint64_t declared = entry.size.value_or(0);
    // Compared with the remaining range before adding, because a wrapped sum would look small and
    // slip under the limit below.
    if (declared > std::numeric_limits<std::uint64_t>::max() - total) return fail("The media package is too large.");
    total += declared;
    // The running total is checked before the entry is written. As the copy stops one byte past
    // the declared size, this also bounds what reaches the disk.
    if (total > kMaxMediaBytes) return fail("The media package is larger than expected.");

    const fs::path destination = joined_path(staging, *parts);
    // A folder may show by its type or only by a trailing slash or backslash in its stored name;
    // either is enough.
    const bool folder = entry.path->ends_with('/') || entry.path->ends_with('\\') ||
                        entry.type == platform::ArchiveEntryType::Folder;
    const fs::path to_create = folder ? destination : destination.parent_path();
    if (auto created = create_folders(to_create); !created) {
      return fail(fmt::format("Cannot unpack the media package: {}", created.error()));
    }
    // The data is read from the reader's current entry, so it must be copied before the loop moves
    // on to the next one.
    if (!folder) VX_RETURN_IF_ERROR(copy_media_entry(reader, destination, declared, entry.mode));
  }
}

fs::path media_converter_program(const fs::path& package) {
  return package / names::kMediaConverterFolder / fmt::format("{}{}", names::kFfmpeg, names::kExecutableSuffix);
}

Result<> check_media_files(const fs::path& package) {
  const auto program = platform::file_metadata(media_converter_program(package), /*follow_links=*/true);
  if (!program || program->kind == platform::FileKind::Directory) {
    return fail("The media package did not contain the expected converter.");
  }
  VX_ASSIGN_OR_RETURN(const auto libraries, list_folder(package / names::kMediaLibraryFolder));
  for (const std::string_view prefix :
       {names::kAvcodecLibraryPrefix, names::kAvformatLibraryPrefix, names::kAvutilLibraryPrefix}) {
    const bool found = std::any_of(libraries.begin(), libraries.end(), [prefix](const fs::directory_entry& entry) {
      const std::string name = entry.path().filename().string();
      std::error_code ec;
      // The regular-file test follows links, so a versioned library name that links to the real
      // file counts. A name that is not UTF-8 is skipped.
      return text::is_valid_utf8(name) && name.starts_with(prefix) && entry.is_regular_file(ec);
    });
    if (!found) return fail("The media package is missing its shared libraries.");
  }
  VX_ASSIGN_OR_RETURN(const auto top, list_folder(package));
  const bool licence = std::any_of(top.begin(), top.end(), [](const fs::directory_entry& entry) {
    // Compared in lower case, so "LICENSE.txt" and "License" both count.
    return text::ascii_lower(entry.path().filename().string()).starts_with("license");
  });
  if (!licence) return fail("The media package is missing its license text.");
  return {};
}

Result<> probe_converter_version(const fs::path& program, std::chrono::milliseconds deadline_after) {
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = {"-version"};
  command.stdout_mode = platform::Stdio::pipe;
  auto started = platform::start_process(command);
  if (!started) return fail(fmt::format("The downloaded converter could not be started: {}", started.error().message));
  platform::ChildProcess& child = *started;
  platform::UniqueFd pipe = std::move(child.stdout_pipe());

  // One reader thread, so that a program filling the pipe never stalls the exit polling.
  std::string output;
  // Declared after the output and the pipe, both of which the thread uses by reference. It is
  // therefore destroyed, and joined, before them on any exit.
  std::optional<std::jthread> reader;
  try {
    reader.emplace([&output, &pipe](std::stop_token stop) {
      try {
        output = read_probe_output(pipe, stop);
      } catch (...) {
        // An exception leaving the thread would end the process. Emptied output fails the version
        // test below instead.
        output.clear();
      }
      // Closes the read end once reading is over, so a program that prints more than the cap is
      // not left blocked on a full pipe.
      pipe.reset();
    });
  } catch (const std::system_error&) {
    pipe.reset();  // a failed reader counts as empty output
  }

  Result<> verdict = {};
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  while (true) {
    // The exit is asked before the deadline, so a program that ended during the last wait still
    // counts. Each round waits up to 40 ms, so the deadline can be overrun by about that much.
    if (const auto status = child.wait_for(kExitPoll)) {
      if (!status->success()) verdict = fail("The downloaded converter did not run correctly. Nothing was installed.");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.stop();
      verdict = fail("The downloaded converter took too long to answer. Nothing was installed.");
      break;
    }
  }
  // The output may be read only after the join. The stop request keeps the join from waiting for
  // an end of stream that might not come.
  if (reader) {
    reader->request_stop();
    reader->join();
  }
  // A failed exit or a timeout is reported before the output is looked at, so its message wins
  // over the version one.
  VX_RETURN_IF_ERROR(verdict);
  if (text::to_valid_utf8(output).find("ffmpeg version") == std::string::npos) {
    return fail("The downloaded file is not a working FFmpeg. Nothing was installed.");
  }
  return {};
}

// Written into the staged folder, so the record moves into place together with the files it
// describes.
Result<> write_media_provenance(const fs::path& package, const MediaPackage& source) {
  const std::string text = fmt::format(
      "Voxtane media support\nPackage: {}\nDownloaded: {}\nSHA-256: {}\nBuild scripts: {}\n"
      "License: LGPL-3.0-or-later. See LICENSE.txt and doc/ in this folder; {}\nInstalled: {}\n",
      source.build_name, source.url, source.sha256, source.build_scripts_url, kFfmpegLegalPage,
      store::format_utc_timestamp());
  const auto failed = [](std::string_view detail) {
    return fail(fmt::format("Cannot record the media package source: {}", detail));
  };
  auto file = platform::File::create_or_truncate(package / kMediaProvenanceFile, 0644);
  if (!file) return failed(file.error().text());
  if (auto written = file->write_all(text); !written) return failed(written.error().text());
  if (auto closed = file->close(); !closed) return failed(closed.error().text());
  return {};
}

Result<fs::path> activate_media_folder(const fs::path& tools, const fs::path& staged, std::string_view name) {
  const fs::path target = tools / name;
  // The rename below replaces what it finds, so an existing target has to be refused first.
  if (platform::file_metadata(target, /*follow_links=*/false)) return fail("Media support is already installed.");
  // The staged folder already lies below the tools folder, so activation is a rename and not a
  // copy.
  if (auto renamed = platform::rename_replacing(staged, target); !renamed) {
    return fail(fmt::format("Cannot activate the media support files: {}", renamed.error().text()));
  }
  return target;
}

Result<fs::path> save_converter_path(const MediaInstallHost& host, const fs::path& program) {
  // Without a way to take the command lock nothing is written, as the permission check and the
  // write have to happen under it together.
  if (!host.with_command_lock) return fail(std::string(store::kOperationInterrupted));
  VX_RETURN_IF_ERROR(host.with_command_lock([&]() -> Result<> {
    // A recording that began during the download stops the install here.
    if (host.ensure_locate_allowed) VX_RETURN_IF_ERROR(host.ensure_locate_allowed());
    const std::string path = program.string();
    // The path is stored as a JSON string, which must be valid UTF-8; other names are refused
    // instead of being altered.
    if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
    // Stored as one bare JSON string, the form configured_repair_folder reads back.
    return store::write_file_atomic(host.data_dir / kConverterFile, json::write_compact(json::Value(path)));
  }));
  return program;
}

Result<fs::path> install_media_package(const MediaInstallHost& host) {
  const fs::path tools = tools_folder(host.data_dir);
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) return fail(fmt::format("Cannot create the app tools folder: {}", ec.message()));
  VX_RETURN_IF_ERROR(store::resolve_data_path(host.data_dir, tools));
  VX_ASSIGN_OR_RETURN(const MediaPackage package,
                      media_package(host.pins != nullptr ? *host.pins : production_pin_table(), host.endpoints));

  // An installation that still works is only saved again; a broken tools/B that was repaired
  // before is found through "converter.json", so it is not downloaded once more.
  std::vector<fs::path> existing = {tools / package.build_name};
  if (auto repaired = configured_repair_folder(host.data_dir, tools, package.build_name)) {
    existing.push_back(std::move(*repaired));
  }
  // The plain build folder is tried before the repaired one, and the first that works is saved
  // without any download.
  for (const fs::path& folder : existing) {
    if (installation_works(folder, host.probe_deadline)) {
      return save_converter_path(host, media_converter_program(folder));
    }
  }

  const fs::path staging = tools / media_staging_name();
  // create_directory returns false without an error when the folder already exists. That counts as
  // a failure too, so an install never shares or later deletes a folder it didn't create.
  if (!fs::create_directory(staging, ec) || ec) {
    return fail(fmt::format("Cannot create a staging folder: {}",
                            ec ? ec.message() : std::make_error_code(std::errc::file_exists).message()));
  }
  // The inner scope removes the staging folder before the path is saved. On success the build has
  // already been renamed out of it, so only remains are deleted.
  Result<fs::path> activated = [&] {
    const ScopeExit remove_staging([&staging] {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    });
    return fetch_and_activate(host, package, tools, staging);
  }();
  VX_RETURN_IF_ERROR(activated);
  return save_converter_path(host, media_converter_program(*activated));
}

Result<fs::path> install_media_support_task(const MediaSupportHost& host) {
  if (host.download_gate) VX_RETURN_IF_ERROR(host.download_gate());
  ResourceManager& resources = host.resources != nullptr ? *host.resources : resource_manager();
  // Declared first, so that it ends after the lock is released.
  VX_ASSIGN_OR_RETURN(const ActivityHandle operation, resources.begin_tracked_operation(ActivityKind::MediaSupport));
  // Tried once, so a second request is refused at once instead of queueing behind a long download.
  const std::unique_lock lock(media_install_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail(std::string(kMediaAlreadyInstalling));
  if (host.install.ensure_locate_allowed) VX_RETURN_IF_ERROR(host.install.ensure_locate_allowed());
  // Raised only after the lock is held, so a refused request never touches the flag. The clearing
  // object is declared after the lock and so runs before its release; otherwise it could clear the
  // flag of the next install.
  media_install_flag().store(true);
  // Cleared however the installer ends, an exception included, so setup never shows an install
  // that is no longer running.
  const ScopeExit clear([] { media_install_flag().store(false); });
  return install_media_package(host.install);
}

bool media_install_running() { return media_install_flag().load(); }

// Goes by the name prefix alone and consults neither the lock nor the flag, so it must not run
// beside an install. A tools folder that does not exist ends the loop before its first round, and
// a folder that cannot be removed is passed over.
void sweep_media_leftovers(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(tools_folder(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".media-install-")) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace vx::models
