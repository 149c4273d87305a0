/*
 * Turns a selected media file into a new meeting with saved audio. The file is checked first, then
 * a meeting record is created; from there on the result, good or bad, travels in an ImportWork to
 * one finishing step that writes it to the record. FFmpeg runs as a child process, watched by a
 * polling loop while a helper thread empties its error pipe. It writes a temporary WAV beside the
 * final path, which is renamed into place once its duration has been read. Cancellation arrives
 * through the token handed out when the meeting operation begins.
 */
#include "meetings/media_import.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "common/threads.hpp"
#include "common/unicode.hpp"
#include "meetings/library.hpp"
#include "meetings/operations.hpp"
#include "models/resource_manager.hpp"
#include "platform/files.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "setup/converter.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleCharacters = 200;
constexpr std::size_t kDrainBlock = 8'192;
constexpr std::string_view kSelectMediaFile = "Select a nonempty media file smaller than 32 GiB.";
constexpr std::string_view kDecodeFailed =
    "FFmpeg could not decode the selected file. Check that it contains a supported audio stream.";

// Counts decoded characters, not bytes, so the cut cannot split a multi-byte sequence: two
// characters of "aéb" are 1 + 2 = 3 bytes. A text shorter than the count comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += text::decode_at(text, end).length;
  return std::string(text.substr(0, end));
}

// Steps 2 and 3: the selected file must be a nonempty regular file (not a folder, not a link) within the limit.
Result<> check_selected_media(const fs::path& media, std::uint64_t max_bytes) {
  // Non-blocking because a plain open of a FIFO waits until some writer appears, which would hang
  // the import here.
  auto opened = platform::File::open(media, {.non_blocking = true});
  if (!opened) return fail("Cannot open the selected media file: " + opened.error().text());
  auto status = opened->status();
  if (!status) return fail("Cannot inspect the selected media file: " + status.error().text());
  // The open followed a link in the last place; the path itself tells whether it is one.
  auto own = platform::file_metadata(media, /*follow_links=*/false);
  if (!own) return fail("Cannot inspect the selected media file: " + own.error().text());
  if (status->kind == platform::FileKind::Directory || own->kind == platform::FileKind::Symlink ||
      status->bytes == 0 || status->bytes > max_bytes) {
    return fail(std::string(kSelectMediaFile));
  }
  return {};
}

// Empties FFmpeg's standard error so the child never blocks on a full pipe; ends at the end of the
// pipe, on an error, or once the import raises `stop` (a descendant may still hold the pipe open).
void drain_pipe(int fd, const platform::WakeSignal& stop) {
  std::array<char, kDrainBlock> block{};
  // The second entry is the stop signal. With no timeout the thread sleeps until there is output,
  // a hang-up or a stop.
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is looked at before the stop signal. Any event counts, not just POLLIN: a hang-up
    // or an error shows up in the read below as 0 or a failure, and that ends the loop.
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n == 0) return;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      continue;
    }
    if (fds[1].revents != 0) return;
  }
}

// FFmpeg's run, steps 7 to 10: success once it exited cleanly, else the failure text with the
// child gone, the drain joined and the partial output removed.
Result<> convert_media(const MediaImportLimits& limits, const CancelToken& token, const fs::path& ffmpeg,
                       const fs::path& media, const fs::path& converted) {
  platform::ProcessCommand command;
  command.program = ffmpeg;
  command.arguments = media_conversion_arguments(media, converted);
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::null;
  command.stderr_mode = platform::Stdio::pipe;
  auto started = platform::start_process(command);
  if (!started) return fail("Cannot start FFmpeg: " + started.error().message);
  platform::ChildProcess child = std::move(*started);

  // From here the child is running, so a missing signal or thread is not returned at once. The
  // lambda below reports it, and the shared clean-up after it still stops the child.
  auto stop = platform::WakeSignal::create();
  std::optional<std::jthread> drain;
  // This function owns the descriptor and the thread merely borrows its number, so the thread has
  // to be joined before `err` closes.
  platform::UniqueFd err = std::move(child.stderr_pipe());
  if (stop) {
    auto thread = start_named_thread(thread_names::kFfmpegDrain,
                                     [fd = err.get(), &stop] { drain_pipe(fd, *stop); });
    if (thread) drain = std::move(*thread);
  }

  const auto begin = std::chrono::steady_clock::now();
  // Gathers every way the run can end into one value, so that the clean-up below it is written
  // once. A round checks time, output size and exit, then sleeps and checks the token; a
  // cancellation is therefore noticed after about one poll interval, 40 ms by default.
  Result<> outcome = [&]() -> Result<> {
    if (!stop) return fail("Cannot monitor FFmpeg: " + stop.error().text());
    if (!drain) return fail(std::string("Cannot monitor FFmpeg: no thread could be started"));
    if (token.cancelled()) return fail(std::string(kMediaImportCancelled));
    for (;;) {
      // The messages spell out the default limits (900 s is 15 minutes, 2,147,483,648 bytes are 2
      // GiB), so they have to change together with those defaults.
      if (std::chrono::steady_clock::now() - begin >= limits.max_time) {
        return fail("Media import exceeded the 15-minute conversion limit.");
      }
      // FFmpeg may not have created the output yet; metadata that cannot be read just skips the
      // size check for this round.
      if (auto meta = platform::file_metadata(converted, /*follow_links=*/false);
          meta && meta->size > limits.max_output_bytes) {
        return fail("Converted media exceeded the 2 GiB audio limit.");
      }
      if (const std::optional<platform::ExitStatus> ended = child.try_wait()) {
        if (ended->success()) return {};
        return fail(std::string(kDecodeFailed));
      }
      std::this_thread::sleep_for(limits.poll);
      if (token.cancelled()) return fail(std::string(kMediaImportCancelled));
    }
  }();

  // A child that ended has been reaped already; stopping it then only empties the handle.
  (void)child.stop();
  // The order matters: with the child stopped nothing writes the output any more, the signal then
  // frees a drain that is still waiting, and the partial file is removed last, when the child
  // cannot be filling it.
  if (stop) stop->raise();
  if (drain) drain->join();
  if (!outcome) (void)platform::remove_file(converted);
  return outcome;
}

// Steps 5 to 11 on the created meeting: the operation's token (when begun) and the converted
// duration, or the failure.
struct ImportWork {
  // Empty when the operation could not begin; finish_import then has no registration to remove.
  std::optional<CancelToken> token;
  Result<double> outcome = 0.0;
};

// Returns no failure directly: whatever goes wrong lands in `outcome`, because the record already
// exists and finish_import has to mark it.
ImportWork import_into(const MediaImportServices& services, const std::string& id, const fs::path& media) {
  MeetingLibrary& library = services.library;
  const fs::path& data_dir = library.store.data_dir();
  ImportWork work;
  const std::optional<fs::path> configured = setup::configured_converter_path(data_dir);
  auto begun = begin_meeting_operation(library, id, status::kImporting);
  if (!begun) {
    work.outcome = fail(std::move(begun).error());
    return work;
  }
  // Kept before any later step can fail, so that finish_import can find and remove this run's
  // registration.
  work.token = begun->token;
  const CancelToken& token = begun->token;
  work.outcome = [&]() -> Result<double> {
    if (!begun->record.source_media) return fail(std::string("This meeting has no media source."));
    VX_ASSIGN_OR_RETURN(const MeetingAudioPaths paths, meeting_audio_paths(library.store, id));
    // In the folder of the final audio, so the rename below stays within one directory. The id
    // "m1" gives "m1.import.wav".
    const fs::path converted = paths.mixed.parent_path() / (id + ".import.wav");
    VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, converted));
    VX_ASSIGN_OR_RETURN(const fs::path ffmpeg, setup::resolve_ffmpeg(data_dir, configured));
    if (token.cancelled()) return fail(std::string(kMediaImportCancelled));

    VX_RETURN_IF_ERROR(convert_media(services.limits, token, ffmpeg, media, converted));

    // Groups the steps after the conversion, so that a failure in any of them leads to the single
    // removal of the converted file below.
    Result<double> moved = [&]() -> Result<double> {
      VX_ASSIGN_OR_RETURN(const double duration, saved_audio_duration(converted));
      // Written as a negated comparison so that NaN is refused too; isfinite then catches
      // infinity.
      if (!(duration > 0) || !std::isfinite(duration)) return fail(std::string("The selected file contains no audio."));
      // Only a definite "not found" lets the import go on. A path that cannot be inspected counts
      // as occupied.
      if (auto present = platform::file_metadata(paths.mixed, false); present || !present.error().not_found()) {
        return fail(std::string("This meeting already has saved audio."));
      }
      if (token.cancelled()) return fail(std::string(kMediaImportCancelled));
      // Never onto a file that appeared meanwhile.
      if (auto renamed = platform::rename_no_replace(converted, paths.mixed); !renamed) {
        if (renamed.error().code == EEXIST) return fail(std::string("This meeting already has saved audio."));
        return fail("Cannot save imported audio: " + renamed.error().text());
      }
      return duration;
    }();
    if (!moved) (void)platform::remove_file(converted);
    return moved;
  }();
  return work;
}

// Step 12 for every outcome after the record exists: the registration (when there is one) is
// removed under both locks and the outcome stored, except on a cancelled meeting.
Result<MeetingDetail> finish_import(MeetingLibrary& library, const std::string& id, const ImportWork& work) {
  // Held until the function returns, so loading, changing and saving the record happen under one
  // lock. The operations lock is taken inside it and given up before the record is loaded.
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  {
    VX_ASSIGN_OR_RETURN(auto operations, library.operations.lock());
    if (work.token) {
      const auto entry = operations->find(id);
      // The token is compared because another operation may by now be registered under the same
      // id, and its entry has to stay.
      if (entry != operations->end() && entry->second == *work.token) operations->erase(entry);
    }
  }
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  MeetingDetail& d = record.detail;
  // A cancelled meeting is left exactly as it was loaded; neither the duration nor an error is
  // written over it.
  if ((work.token && work.token->cancelled()) || d.summary.status == status::kCancelled) {
    return fail(std::string(kMediaImportCancelled));
  }
  if (!work.outcome) {
    d.summary.status = std::string(status::kFailed);
    d.error = stored_error_text(work.outcome.error());
    // If this save fails, its error is returned in place of the import's own.
    VX_RETURN_IF_ERROR(save_meeting_record(library, record));
    return fail(work.outcome.error());
  }
  d.summary.duration_seconds = *work.outcome;
  d.summary.has_audio = true;
  d.summary.status = std::string(status::kReady);
  d.error.reset();
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

Result<MeetingDetail> import_media(const MediaImportServices& services, const fs::path& selected) {
  std::error_code error;
  // Makes the stored source and FFmpeg's input independent of the working directory.
  const fs::path media = fs::absolute(selected, error);
  if (error) return fail("Cannot open the selected media file: " + error.message());
  VX_RETURN_IF_ERROR(check_selected_media(media, services.limits.max_input_bytes));

  // The record takes the path as repaired UTF-8 text, while import_into gets the original path,
  // whose bytes may not be valid UTF-8.
  VX_ASSIGN_OR_RETURN(const MeetingDetail created,
                      create_meeting_record(services.library, imported_meeting_title(media), "import",
                                            status::kImporting, text::to_valid_utf8(media.string()), false));
  services.publish_state();
  const ImportWork work = import_into(services, created.summary.id, media);
  return finish_import(services.library, created.summary.id, work);
}

}  // namespace

std::string imported_meeting_title(const fs::path& media) {
  // Repaired before it is cut, so the character count runs over valid text. The blank test below
  // trims a copy; a title that passes keeps its outer spaces.
  const std::string stem = first_characters(text::to_valid_utf8(media.stem().string()), kTitleCharacters);
  return text::trim(stem).empty() ? std::string(kImportedMeetingTitle) : stem;
}

std::vector<std::string> media_conversion_arguments(const fs::path& media, const fs::path& converted) {
  // "-y" overwrites a leftover temporary file without asking, and the protocol list keeps a
  // playlist-like input from opening network addresses. "0:a:0" has no trailing "?", so an input
  // without an audio stream makes FFmpeg fail, which convert_media reports as undecodable.
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file,pipe",
          "-i", media.string(), "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
          "-f", "wav", converted.string()};
}

Result<MeetingDetail> run_media_import(const MediaImportServices& services, const fs::path& media) {
  models::ResourceManager& resources = services.resources ? *services.resources : models::resource_manager();
  // Held to the end of the function, past the final publish. If it cannot be obtained, nothing has
  // been created and nothing is published.
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity,
                      resources.begin_tracked_operation(models::ActivityKind::MediaSupport));
  Result<MeetingDetail> result = import_media(services, media);
  // A refusal before the record exists changed nothing worth publishing, but the state is cheap.
  services.publish_state();
  return result;
}

}  // namespace vx::meetings
