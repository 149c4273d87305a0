// A stand-in for the Moonshine runtime library with the real C interface (interface version 3),
// for tests on machines without Moonshine's models. Its "transcript" comes from
// standin_transcriber.hpp. Scripted through the environment:
//   VOXTANE_MOONSHINE_STANDIN_VERSION      the version moonshine_get_version reports (30000)
//   VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS  a delay inside every transcriber load
//   VOXTANE_MOONSHINE_STANDIN_LOAD_ERROR   a negative code every transcriber load returns
//   VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER  abort() once a stream has been given this many seconds
//   VOXTANE_MOONSHINE_STANDIN_CRASH_ONCE   a marker file: abort only while it does not exist yet
//   VOXTANE_MOONSHINE_STANDIN_LOG          a file that gets one line per transcriber load
// Built without moonshine_error_to_string when VX_STANDIN_WITHOUT_ERROR_TEXT is defined.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engines/moonshine_runtime.hpp"
#include "moonshine_standin/standin_transcriber.hpp"

namespace {

namespace api = vx::engines::moonshine;
using vx::test::moonshine_standin::StandinTranscriber;

// Exports a speech library's C functions over tables held in this process. A load gives a
// transcriber handle, which gives stream handles; a stream is started, fed audio, asked for its
// lines, stopped and freed. Each handle is looked up again under g_lock on every call, so a stale
// one gives an error code and not a bad pointer. Environment variables can delay or fail a load,
// or end the process while audio is being added.
constexpr std::int32_t kInvalidHandle = -1;
constexpr std::int32_t kInvalidArgument = -2;
constexpr std::int32_t kModelLoadFailed = -3;
constexpr std::int32_t kStreamNotStarted = -4;

// One stream's recogniser together with the memory lent to the C caller. Freeing the stream or its
// transcriber ends the life of any transcript handed out from it.
struct Stream {
  StandinTranscriber transcriber;
  bool started = false;
  // Audio time over the stream's whole life; stopping and starting again does not reset it.
  // maybe_crash compares it with the scripted limit.
  double seconds_added = 0.0;
  // What the last moonshine_transcribe_stream handed out; valid until the next call.
  std::vector<std::string> texts;
  // The text pointers in these lines point into `texts`, so the two vectors are rebuilt together.
  std::vector<api::TranscriptLine> lines;
  api::Transcript transcript{};
};

// Stream handles are counted per transcriber: two transcribers can both have a stream 1, so a
// lookup needs both numbers. Numbers are not reused after a stream is freed.
struct Transcriber {
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  std::int32_t next_stream = 1;
};

// Guards the transcriber table, the handle counter and everything reached through them. It is not
// recursive, so helpers called under it must not lock it again.
std::mutex g_lock;
std::map<std::int32_t, std::unique_ptr<Transcriber>> g_transcribers;
std::int32_t g_next_transcriber = 1;

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// not the fallback, because strtol's end position is not checked.
long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

// Does nothing when no log is named or it cannot be opened, so logging never changes a load's
// result. The line and its end go out in one append, which keeps lines from several processes
// apart.
void log_line(const std::string& line) {
  const char* path = std::getenv("VOXTANE_MOONSHINE_STANDIN_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string with_end = line + "\n";
  (void)::write(fd, with_end.data(), with_end.size());
  ::close(fd);
}

void maybe_crash(double seconds_added) {
  const char* limit = std::getenv("VOXTANE_MOONSHINE_STANDIN_CRASH_AFTER");
  if (limit == nullptr || *limit == '\0' || seconds_added < std::strtod(limit, nullptr)) return;
  if (const char* marker = std::getenv("VOXTANE_MOONSHINE_STANDIN_CRASH_ONCE"); marker != nullptr && *marker) {
    // O_EXCL makes creating the marker and testing for it one step, so of several processes only
    // one gets past here. A marker that cannot be created for another reason, such as a missing
    // folder, also prevents the abort.
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // crashed once already
    ::close(fd);
  }
  std::abort();
}

// The caller must hold g_lock, and may use the pointer only while holding it. An unknown
// transcriber and an unknown stream both give nullptr.
Stream* find_stream(std::int32_t transcriber, std::int32_t stream) {
  auto t = g_transcribers.find(transcriber);
  if (t == g_transcribers.end()) return nullptr;
  auto s = t->second->streams.find(stream);
  return s == t->second->streams.end() ? nullptr : s->second.get();
}

// Follows symbolic links, and refuses folders as well as missing paths.
bool is_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t moonshine_get_version(void) {
  return static_cast<std::int32_t>(env_number("VOXTANE_MOONSHINE_STANDIN_VERSION", api::kInterfaceVersion));
}

#if !defined(VX_STANDIN_WITHOUT_ERROR_TEXT)
// The texts are string literals, so the caller must not free them. An unknown code gives a null
// pointer.
__attribute__((visibility("default"))) const char* moonshine_error_to_string(std::int32_t error) {
  switch (error) {
    case kInvalidHandle: return "Invalid handle";
    case kInvalidArgument: return "Invalid argument";
    case kModelLoadFailed: return "Model load failed (stand-in)";
    case kStreamNotStarted: return "Stream not started";
    default: return nullptr;
  }
}
#endif

// The steps run in a fixed order: log, delay, scripted error, then the real checks. A load that
// will fail therefore still leaves its log line and still takes the scripted time.
__attribute__((visibility("default"))) std::int32_t moonshine_load_transcriber_from_files(
    const char* path, std::uint32_t model_arch, const api::Option* options, std::uint64_t options_count,
    std::int32_t moonshine_version) {
  std::string line = "load path=" + std::string(path != nullptr ? path : "") + " arch=" + std::to_string(model_arch) +
                     " version=" + std::to_string(moonshine_version) + " options=";
  for (std::uint64_t i = 0; i < options_count; ++i) {
    if (i != 0) line += ',';
    line += std::string(options[i].name) + "=" + options[i].value;
  }
  log_line(line);
  // The delay runs before g_lock is taken, so a slow load does not hold up calls on other
  // transcribers.
  if (const long delay = env_number("VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Only a negative number counts as a scripted error; 0 or a positive one lets the load go on.
  if (const long error = env_number("VOXTANE_MOONSHINE_STANDIN_LOAD_ERROR", 0); error < 0) {
    return static_cast<std::int32_t>(error);
  }
  // Only the part above the last four digits must agree: against 30000, a caller's 30012 passes
  // and 20000 is refused.
  if (path == nullptr || moonshine_version / 10000 != api::kInterfaceVersion / 10000) return kInvalidArgument;
  // The real runtime reads its model from the folder; the stand-in at least needs the folder's files.
  if (!is_file(std::string(path) + "/tokenizer.bin") || !is_file(std::string(path) + "/encoder.ort")) {
    return kModelLoadFailed;
  }
  std::lock_guard lock(g_lock);
  const std::int32_t handle = g_next_transcriber++;
  g_transcribers[handle] = std::make_unique<Transcriber>();
  return handle;
}

// Frees the transcriber's remaining streams with it. An unknown handle is ignored, as there is no
// result to report it in.
__attribute__((visibility("default"))) void moonshine_free_transcriber(std::int32_t transcriber) {
  std::lock_guard lock(g_lock);
  g_transcribers.erase(transcriber);
}

__attribute__((visibility("default"))) std::int32_t moonshine_create_stream(std::int32_t transcriber,
                                                                             std::uint32_t /*flags*/) {
  std::lock_guard lock(g_lock);
  auto t = g_transcribers.find(transcriber);
  if (t == g_transcribers.end()) return kInvalidHandle;
  const std::int32_t handle = t->second->next_stream++;
  t->second->streams[handle] = std::make_unique<Stream>();
  return handle;
}

__attribute__((visibility("default"))) std::int32_t moonshine_free_stream(std::int32_t transcriber,
                                                                           std::int32_t stream) {
  std::lock_guard lock(g_lock);
  auto t = g_transcribers.find(transcriber);
  if (t == g_transcribers.end() || t->second->streams.erase(stream) == 0) return kInvalidHandle;
  return 0;
}

// Starting a stream again keeps the lines and the audio time it already has; only the flag
// changes.
__attribute__((visibility("default"))) std::int32_t moonshine_start_stream(std::int32_t transcriber,
                                                                            std::int32_t stream) {
  std::lock_guard lock(g_lock);
  Stream* s = find_stream(transcriber, stream);
  if (s == nullptr) return kInvalidHandle;
  s->started = true;
  return 0;
}

__attribute__((visibility("default"))) std::int32_t moonshine_stop_stream(std::int32_t transcriber,
                                                                           std::int32_t stream) {
  std::lock_guard lock(g_lock);
  Stream* s = find_stream(transcriber, stream);
  if (s == nullptr) return kInvalidHandle;
  // Closes the running word and line, so a transcribe call after the stop sees the last words as
  // complete. Without it, a word still being voiced would be missing from the text.
  s->transcriber.finish();
  s->started = false;
  return 0;
}

__attribute__((visibility("default"))) std::int32_t moonshine_transcribe_add_audio_to_stream(
    std::int32_t transcriber, std::int32_t stream, const float* samples, std::uint64_t count, std::int32_t sample_rate,
    std::uint32_t /*flags*/) {
  std::lock_guard lock(g_lock);
  Stream* s = find_stream(transcriber, stream);
  if (s == nullptr) return kInvalidHandle;
  // The handle is checked first, then the started state, then the arguments, which decides the
  // code when several are wrong.
  if (!s->started) return kStreamNotStarted;
  if (sample_rate <= 0 || (count != 0 && samples == nullptr)) return kInvalidArgument;
  s->transcriber.add(samples, static_cast<std::size_t>(count), sample_rate);
  // 8000 samples at 16000 per second add 0.5 s. The rate was checked above, so the division is
  // never by zero.
  s->seconds_added += static_cast<double>(count) / sample_rate;
  maybe_crash(s->seconds_added);
  return 0;
}

// Gives the whole transcript so far, not just what is new. The stream need not be started, so the
// final lines can be read after the stop.
__attribute__((visibility("default"))) std::int32_t moonshine_transcribe_stream(std::int32_t transcriber,
                                                                                 std::int32_t stream,
                                                                                 std::uint32_t /*flags*/,
                                                                                 api::Transcript** out) {
  std::lock_guard lock(g_lock);
  Stream* s = find_stream(transcriber, stream);
  if (s == nullptr) return kInvalidHandle;
  if (out == nullptr) return kInvalidArgument;
  const auto& lines = s->transcriber.lines();
  s->texts.clear();
  s->lines.clear();
  s->texts.reserve(lines.size());
  // All texts are stored before any pointer to them is taken. Growing the vector later would move
  // the strings and leave earlier pointers dangling.
  for (const auto& line : lines) s->texts.push_back(line.text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    api::TranscriptLine native{};
    native.text = s->texts[i].c_str();
    native.start = static_cast<float>(lines[i].start);
    native.duration = static_cast<float>(lines[i].duration);
    native.id = lines[i].id;
    native.is_complete = lines[i].complete ? 1 : 0;
    s->lines.push_back(native);
  }
  // A stream without lines gives a null array and a count of 0, and still returns success.
  s->transcript.lines = s->lines.empty() ? nullptr : s->lines.data();
  s->transcript.line_count = s->lines.size();
  *out = &s->transcript;
  return 0;
}

}  // extern "C"
