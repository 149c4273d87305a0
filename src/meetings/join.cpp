/*
 * Lays the saved audio of several meetings end to end and files the outcome as a new meeting
 * record. run_meeting_join takes an activity handle and hands over to join_meetings, which checks
 * the request, loads the sources, creates the record as "importing", copies the audio and lets
 * finish_join store the outcome. The data-store lock is held for loading, for creating the record
 * and for finishing, but not during the copy, so finish_join has to load the record afresh. Each
 * source fills the same stretch of time in every output file, which is why one running offset
 * serves for its outages and its place in the description.
 */
#include "meetings/join.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "audio/meeting_wav.hpp"
#include "common/unicode.hpp"
#include "meetings/library.hpp"
#include "meetings/transcript.hpp"
#include "models/resource_manager.hpp"
#include "platform/files.hpp"

namespace vx::meetings {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kCopyBlock = 8'192;
// Counted before " (joined)" is added, so a default title can have 1,009 characters.
constexpr std::size_t kDefaultTitleCharacters = 1'000;
constexpr std::string_view kJoinedAudioPresent = "The joined meeting already has saved audio.";

std::string curly_quoted(std::string_view title) { return "\u201C" + std::string(title) + "\u201D"; }

// Steps over whole decoded characters, so the cut falls between two of them and not inside a
// multi-byte one. A text with fewer than `count` characters comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += text::decode_at(text, end).length;
  return std::string(text.substr(0, end));
}

// A missing file; any other answer leaves the file to the open that follows, which names the problem.
bool file_missing(const fs::path& path) {
  // Only the "not found" answer counts as missing. A permission problem, for example, gives false
  // here, and the later open reports it.
  auto meta = platform::file_metadata(path, /*follow_links=*/true);
  return !meta && meta.error().not_found();
}

// Writes through one 1 MiB buffer; every failure is the system's text.
class BufferedWriter {
 public:
  // The full capacity is reserved once; append stops at kWriteBuffer and flush only clears, so the
  // buffer does not grow past it.
  explicit BufferedWriter(platform::File file) : file_(std::move(file)) { buffer_.reserve(kWriteBuffer); }

  // The buffer is never full when the loop starts a round, so `take` is at least 1 and the loop
  // ends. With 1,048,000 bytes held, an 8,192-byte block first fills the last 576 bytes, is
  // flushed, and leaves 7,616 in the emptied buffer. A partly filled buffer stays in memory, so
  // the user must call flush after the last append.
  platform::OsResult<> append(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (buffer_.size() == kWriteBuffer) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
    }
    return {};
  }
  platform::OsResult<> flush() {
    if (buffer_.empty()) return {};
    auto written = file_.write_all(std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
    // Emptied even when the write failed: write_joined_file gives up at the first error, so these
    // bytes are not tried again.
    buffer_.clear();
    return written;
  }
  // Gives the file itself, past the buffer; flush first, or sync and close miss what is still
  // held.
  platform::File& file() { return file_; }

 private:
  platform::File file_;
  std::vector<std::byte> buffer_;
};

// Two bytes make one 16-bit sample; an odd last byte is dropped by the integer division.
std::uint64_t own_samples(const JoinTrack& track) { return track.data_len / 2; }

// A source's share of samples in a file of `rate`: its longest track's time, or its own samples when more.
std::uint64_t share_samples(const JoinSource& source, const JoinTrack& track, std::uint32_t rate) {
  // The time comes from the source's longest track, whichever track is being written, so the
  // mixed, microphone and system files give the source equal room. A longest track of 10.5 s in a
  // 16,000 Hz file gives 168,000 samples.
  const double wanted = std::round(join_track_duration(source) * static_cast<double>(rate));
  std::uint64_t share = 0;
  if (wanted > 0) {
    // Converting a double beyond the integer's range is undefined in C++, so such a value is
    // pinned to the maximum before the cast.
    share = wanted >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                ? std::numeric_limits<std::uint64_t>::max()
                : static_cast<std::uint64_t>(wanted);
  }
  // The share is never below the track's own samples, because write_joined_file copies all of them
  // and then subtracts that count from the share in unsigned arithmetic.
  return std::max(share, own_samples(track));
}

// One output file: each source's samples, then silence up to its share; flushed and synced.
Result<> write_joined_file(const fs::path& temporary, std::span<const JoinSource> sources,
                           const std::function<const JoinTrack&(const JoinSource&)>& track_of) {
  // The first source sets the rate for the whole file. No resampling is done, so the caller must
  // have compared the rates, as join_meetings does, and `sources` must not be empty.
  const std::uint32_t rate = track_of(sources.front()).sample_rate;
  // The shares are added up before anything is written, since the header comes first in the file
  // and is made from the total number of samples.
  std::vector<std::uint64_t> shares;
  std::uint64_t total = 0;
  for (const JoinSource& source : sources) {
    shares.push_back(share_samples(source, track_of(source), rate));
    total += shares.back();
  }

  // Truncating lets a leftover temporary file of the same name be written over; mode 0600 limits
  // access to the owner.
  auto created = platform::File::create_or_truncate(temporary, 0600);
  if (!created) return fail("Cannot create joined audio: " + created.error().text());
  BufferedWriter out(std::move(*created));
  VX_ASSIGN_OR_RETURN(const audio::MeetingWavHeader header, audio::meeting_wav_header(total, rate));
  if (auto written = out.append(std::as_bytes(std::span(header))); !written) {
    return fail("Cannot write joined audio: " + written.error().text());
  }

  std::array<std::byte, kCopyBlock> block{};
  // Zero bytes are silence in signed 16-bit PCM.
  static constexpr std::array<std::byte, kCopyBlock> kSilence{};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const JoinTrack& track = track_of(sources[i]);
    const std::string path = track.path.string();
    auto input = platform::File::open_read(track.path);
    if (!input) return fail("Cannot open " + path + ": " + input.error().text());
    if (auto sought = input->seek(track.data_offset); !sought) return fail(sought.error().text());
    input->advise_sequential();
    // Rounded down to whole samples: one stray byte would put every later sample in the output out
    // of step by a byte.
    const std::uint64_t length = track.data_len & ~std::uint64_t{1};
    std::uint64_t copied = 0;
    while (copied < length) {
      // Bounded by the sample data that is left, so whatever follows it in the source file is not
      // copied as sound.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - copied));
      auto read = input->read_some(std::span(block.data(), want));
      if (!read) return fail("Cannot copy " + path + ": " + read.error().text());
      // A read of zero bytes is the end of the file. Coming before `length`, it means the file is
      // shorter than its recorded layout, which the check after the loop reports.
      if (*read == 0) break;
      if (auto written = out.append(std::span(block.data(), *read)); !written) {
        return fail("Cannot copy " + path + ": " + written.error().text());
      }
      copied += *read;
    }
    if (copied < length) return fail(path + " ended early.");
    // From samples back to bytes: a share of 168,000 samples with 320,000 bytes copied leaves
    // 8,000 samples, so 16,000 bytes of silence, written as pieces of 8,192 and 7,808.
    std::uint64_t padding = (shares[i] - copied / 2) * 2;
    while (padding > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kSilence.size(), padding));
      if (auto written = out.append(std::span(kSilence.data(), piece)); !written) {
        return fail("Cannot write joined audio: " + written.error().text());
      }
      padding -= piece;
    }
  }
  // Flush, sync and close come in this order, and each is checked, so that write_joined_audio
  // gives a file its final name only after its contents were reported as saved.
  if (auto flushed = out.flush(); !flushed) return fail("Cannot write joined audio: " + flushed.error().text());
  if (auto synced = out.file().sync(); !synced) return fail("Cannot save joined audio: " + synced.error().text());
  if (auto closed = out.file().close(); !closed) return fail("Cannot save joined audio: " + closed.error().text());
  return {};
}

// Steps 5 to 8: every source loaded, checked and opened under the data-store lock.
Result<std::vector<JoinSource>> load_join_sources(MeetingLibrary& library, std::span<const std::string> ids) {
  // The lock is held until the function returns, so all the sources are loaded under one hold of
  // it. It is free again before the long copy starts.
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  std::vector<JoinSource> sources;
  for (const std::string& id : ids) {
    VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
    const MeetingDetail& d = record.detail;
    if (is_active_meeting_state(d.summary.status)) {
      return fail(curly_quoted(d.summary.title) + " is busy. Wait for it to finish before joining.");
    }
    VX_ASSIGN_OR_RETURN(const fs::path mixed, resolve_meeting_audio(library.store, record, "mixed"));
    if (file_missing(mixed)) return fail(curly_quoted(d.summary.title) + " has no saved audio.");
    std::optional<std::pair<JoinTrack, JoinTrack>> separate;
    // Only these records are looked at for separate tracks. If either file is missing, `separate`
    // stays empty and the source still joins with its mixed audio; a file that is there but cannot
    // be opened as a track fails the whole join.
    if ((d.source == "both" || d.source == "legacy") && !record.source_media) {
      VX_ASSIGN_OR_RETURN(const fs::path microphone, resolve_meeting_audio(library.store, record, "microphone"));
      VX_ASSIGN_OR_RETURN(const fs::path system, resolve_meeting_audio(library.store, record, "system"));
      if (!file_missing(microphone) && !file_missing(system)) {
        VX_ASSIGN_OR_RETURN(JoinTrack mic_track, open_join_track(microphone));
        VX_ASSIGN_OR_RETURN(JoinTrack system_track, open_join_track(system));
        separate.emplace(std::move(mic_track), std::move(system_track));
      }
    }
    VX_ASSIGN_OR_RETURN(JoinTrack mixed_track, open_join_track(mixed));
    sources.push_back(JoinSource{std::move(record), std::move(mixed_track), std::move(separate)});
  }
  return sources;
}

// Compares each source's chosen track with the first one's. With an accessor that reads
// `separate`, every source must have it.
template <typename TrackOf>
bool same_rates(std::span<const JoinSource> sources, TrackOf track_of) {
  return std::all_of(sources.begin(), sources.end(), [&](const JoinSource& s) {
    return track_of(s).sample_rate == track_of(sources.front()).sample_rate;
  });
}

// Steps 14 to 18 under the data-store lock: the new record takes the outcome of the copy.
Result<MeetingDetail> finish_join(MeetingLibrary& library, const std::string& id, std::span<const JoinSource> sources,
                                  const Result<double>& written) {
  // The lock was free during the copy, so the record is loaded again and not taken from memory; a
  // change saved meanwhile, such as a new title, is kept.
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  // Held as a Result and not returned on failure: without paths only the clean-up is skipped, and
  // the load or copy error is still the one handled.
  const Result<JoinOutputPaths> paths = join_output_paths(library.store, id);
  auto loaded = load_meeting(library, id);
  if (!loaded) {
    // The meeting was deleted during the copy: nothing may stay behind that no record owns.
    auto record_path = meeting_record_path(library.store, id);
    // Files are removed only when the record file is known to be gone. A record that exists but
    // cannot be loaded keeps its audio.
    if (paths && record_path && file_missing(*record_path)) {
      for (const JoinOutputFile* file : {&paths->mixed, &paths->microphone, &paths->system}) {
        (void)store::remove_data_file(library.store.data_dir(), file->temporary);
        (void)store::remove_data_file(library.store.data_dir(), file->final_path);
      }
    }
    return fail(std::move(loaded).error());
  }
  MeetingRecord& record = *loaded;
  MeetingDetail& d = record.detail;
  if (!written) {
    // Only the temporary names are cleared. A final name can hold audio that was there before this
    // join, which is what the "already has saved audio" failure means.
    if (paths) {
      for (const JoinOutputFile* file : {&paths->mixed, &paths->microphone, &paths->system}) {
        (void)store::remove_data_file(library.store.data_dir(), file->temporary);
      }
    }
    // The failure is stored on the record, which also takes it out of the active "importing"
    // state. The copy's error is returned, unless saving the record fails too, in which case that
    // error is.
    d.summary.status = std::string(status::kFailed);
    d.error = stored_error_text(written.error());
    VX_RETURN_IF_ERROR(save_meeting_record(library, record));
    return fail(written.error());
  }

  const double duration = *written;
  std::vector<std::string> descriptions;
  std::vector<std::string> warnings;
  std::vector<AudioOutage> outages;
  double offset = 0;
  double missing = 0;
  // Counted from 1 because `n` is also the part number shown in the warnings.
  for (std::size_t n = 1; n <= sources.size(); ++n) {
    const JoinSource& source = sources[n - 1];
    const MeetingDetail& s = source.record.detail;
    // `offset` is still the start of this source here and moves on only after its outages are
    // shifted. With sources of 60 and 90 seconds, the second is described at one minute and its
    // outages move by 60.
    descriptions.push_back(curly_quoted(s.summary.title) + " at " + format_clock_time(offset));
    for (std::string& warning : label_part_warnings(s.recording_warnings, n)) warnings.push_back(std::move(warning));
    for (AudioOutage& outage : shift_audio_outages(s.audio_outages, offset)) outages.push_back(std::move(outage));
    offset += join_track_duration(source);
    missing += s.missing_seconds;
  }
  std::string joined_from = "Joined from " + std::to_string(sources.size()) + " recordings: ";
  for (std::size_t i = 0; i < descriptions.size(); ++i) joined_from += (i > 0 ? ", " : "") + descriptions[i];
  // The summary line goes ahead of all the "Part" warnings.
  warnings.insert(warnings.begin(), joined_from + ".");

  d.recording_warnings = std::move(warnings);
  d.audio_outages = std::move(outages);
  // Without this flag load_meeting would drop the shifted outages and rebuild them from the
  // warning texts, whose times still count from the start of each part.
  record.outages_recorded = true;
  d.missing_seconds = std::min(missing, duration);
  // The new meeting takes the first source's creation time, so list_meetings sorts it beside that
  // source and not by the moment of joining.
  d.summary.created_at = sources.front().record.detail.summary.created_at;
  d.summary.duration_seconds = duration;
  d.summary.has_audio = true;
  d.summary.status = std::string(status::kReady);
  d.error.reset();
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

// The checks on ids, title, audio and rates all come before the record is created, so a join
// refused by them leaves nothing behind. Once the record exists, the outcome of the copy goes
// through finish_join.
Result<MeetingDetail> join_meetings(const MeetingJoinServices& services, std::span<const std::string> ids,
                                    const std::optional<std::string>& title) {
  MeetingLibrary& library = services.library;
  if (ids.size() < kMinJoinedMeetings || ids.size() > kMaxJoinedMeetings) {
    return fail(std::string("Choose 2\u201332 meetings to join."));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    VX_RETURN_IF_ERROR(store::check_record_id(ids[i]));
    // Looks only at the ids before this one, so the second of two equal ids is the one that is
    // refused.
    if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) != ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(std::string("Each meeting can appear only once in a join."));
    }
  }
  if (title) VX_RETURN_IF_ERROR(validate_meeting_title(*title));

  VX_ASSIGN_OR_RETURN(const std::vector<JoinSource> sources, load_join_sources(library, ids));

  constexpr std::string_view kDifferentRates = "These recordings use different sample rates and cannot be joined.";
  if (!same_rates(sources, [](const JoinSource& s) -> const JoinTrack& { return s.mixed; })) {
    return fail(std::string(kDifferentRates));
  }
  // One source without both separate tracks is enough to make the joined meeting mixed only.
  const bool separate = std::all_of(sources.begin(), sources.end(), [](const JoinSource& s) { return s.separate.has_value(); });
  // `separate` is tested first because the accessors dereference each source's optional tracks.
  if (separate && (!same_rates(sources, [](const JoinSource& s) -> const JoinTrack& { return s.separate->first; }) ||
                   !same_rates(sources, [](const JoinSource& s) -> const JoinTrack& { return s.separate->second; }))) {
    return fail(std::string(kDifferentRates));
  }

  // "both" is given only when separate tracks will be written. Otherwise a value shared by all
  // sources is kept, except "both" itself, and everything else becomes "import": two "both"
  // meetings of which one lacks its microphone file end up as "import".
  std::string source = "import";
  const std::string& first_source = sources.front().record.detail.source;
  if (separate) {
    source = "both";
  } else if (first_source != "both" && std::all_of(sources.begin(), sources.end(), [&](const JoinSource& s) {
               return s.record.detail.source == first_source;
             })) {
    source = first_source;
  }
  const std::string new_title = title ? std::string(text::trim(*title))
                                      : first_characters(sources.front().record.detail.summary.title,
                                                         kDefaultTitleCharacters) + " (joined)";

  // "importing" is an active state, so another join that names this meeting is refused until
  // finish_join changes it.
  VX_ASSIGN_OR_RETURN(const MeetingDetail created,
                      create_meeting_record(library, new_title, source, status::kImporting, std::nullopt, true));
  const std::string& id = created.summary.id;
  if (services.on_created) services.on_created(id);
  // A failed copy is passed on and not returned here: finish_join must remove the temporary files
  // and mark the record as failed.
  const Result<double> written = write_joined_audio(library.store, id, sources, separate);
  return finish_join(library, id, sources, written);
}

}  // namespace

Result<JoinTrack> open_join_track(const fs::path& path) {
  VX_ASSIGN_OR_RETURN(const audio::MeetingAudioLayout layout, audio::open_saved_meeting_audio(path));
  // Format tag 1 is plain PCM in a WAV header. A rate of zero is refused because
  // join_track_duration divides by it.
  if (layout.format_tag != 1 || layout.channels != 1 || layout.bits_per_sample != 16 || layout.sample_rate == 0) {
    return fail(std::string("Only Voxtane recordings (16-bit mono PCM) can be joined."));
  }
  return JoinTrack{path, layout.data_offset, layout.data_len, layout.sample_rate};
}

Result<JoinOutputPaths> join_output_paths(const store::StoreContext& store, std::string_view id) {
  VX_ASSIGN_OR_RETURN(const MeetingAudioPaths finals, meeting_audio_paths(store, id));
  // Temporary files lie in the same folder as the final ones, so the later rename does not cross
  // file systems. For the id "abc" the microphone track is written as "abc.mic.join.wav" and
  // becomes "abc.mic.wav".
  const fs::path folder = finals.mixed.parent_path();
  const std::string prefix(id);
  JoinOutputPaths paths{{folder / (prefix + ".mixed.join.wav"), finals.mixed},
                        {folder / (prefix + ".mic.join.wav"), finals.microphone},
                        {folder / (prefix + ".system.join.wav"), finals.system}};
  for (const JoinOutputFile* file : {&paths.mixed, &paths.microphone, &paths.system}) {
    VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), file->temporary));
    VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), file->final_path));
  }
  return paths;
}

double join_track_duration(const JoinSource& source) {
  const auto seconds = [](const JoinTrack& t) {
    return static_cast<double>(own_samples(t)) / static_cast<double>(t.sample_rate);
  };
  double longest = seconds(source.mixed);
  if (source.separate) longest = std::max({longest, seconds(source.separate->first), seconds(source.separate->second)});
  return longest;
}

Result<double> write_joined_audio(const store::StoreContext& store, std::string_view id,
                                  std::span<const JoinSource> sources, bool separate) {
  // Every file is written in full before the first rename, so a failure while writing leaves no
  // new file under a final name.
  VX_ASSIGN_OR_RETURN(const JoinOutputPaths paths, join_output_paths(store, id));
  if (sources.empty()) return fail(std::string("Choose 2\u201332 meetings to join."));
  VX_RETURN_IF_ERROR(write_joined_file(paths.mixed.temporary, sources, [](const JoinSource& s) -> const JoinTrack& { return s.mixed; }));
  std::vector<const JoinOutputFile*> outputs{&paths.mixed};
  if (separate) {
    VX_RETURN_IF_ERROR(write_joined_file(paths.microphone.temporary, sources,
                                         [](const JoinSource& s) -> const JoinTrack& { return s.separate->first; }));
    VX_RETURN_IF_ERROR(write_joined_file(paths.system.temporary, sources,
                                         [](const JoinSource& s) -> const JoinTrack& { return s.separate->second; }));
    outputs.push_back(&paths.microphone);
    outputs.push_back(&paths.system);
  }
  for (const JoinOutputFile* file : outputs) {
    // The rename does not replace an existing file; EEXIST is told apart so that the user learns
    // that audio is already there.
    if (auto moved = platform::rename_no_replace(file->temporary, file->final_path); !moved) {
      if (moved.error().code == EEXIST) return fail(std::string(kJoinedAudioPresent));
      return fail("Cannot save joined audio: " + moved.error().text());
    }
  }
  (void)platform::sync_directory(paths.mixed.final_path.parent_path());
  // Measured from the finished file and not added up from the sources, so the stored duration
  // agrees with what load and playback read from it.
  return saved_audio_duration(paths.mixed.final_path);
}

std::vector<AudioOutage> shift_audio_outages(std::span<const AudioOutage> outages, double offset) {
  std::vector<AudioOutage> shifted;
  for (const AudioOutage& outage : outages) {
    // Recognition outages describe a source's transcript, which finish_join does not carry over;
    // only the gaps in the sound still apply.
    if (outage.source == outage_source::kRecognition) continue;
    AudioOutage moved = outage;
    moved.start_seconds += offset;
    moved.end_seconds += offset;
    shifted.push_back(std::move(moved));
  }
  return shifted;
}

std::vector<std::string> label_part_warnings(std::span<const std::string> warnings, std::size_t part) {
  std::vector<std::string> labelled;
  for (const std::string& warning : warnings) labelled.push_back("Part " + std::to_string(part) + ": " + warning);
  return labelled;
}

Result<MeetingDetail> run_meeting_join(const MeetingJoinServices& services, std::span<const std::string> ids,
                                       const std::optional<std::string>& title) {
  models::ResourceManager& resources = services.resources ? *services.resources : models::resource_manager();
  // When the handle is refused, the join ends here with no work done and nothing published.
  // Otherwise it is held until the function returns.
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity,
                      resources.begin_tracked_operation(models::ActivityKind::MediaSupport));
  Result<MeetingDetail> result = join_meetings(services, ids, title);
  // Published after a failure as well, since a failed join can have added a record marked
  // "failed".
  services.publish_state();
  return result;
}

}  // namespace vx::meetings
