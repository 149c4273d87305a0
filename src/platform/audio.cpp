/*
 * Queries a PulseAudio server for devices and formats, runs capture and playback streams, and
 * watches the default sink, each over a connection with its own event thread. Calls that need an
 * answer issue an operation under the loop lock, then wait on the hand-over mutex until a callback
 * on the event thread fills a slot or changes a state. Streams are created corked: opening
 * connects them, `start()` lets audio flow, and `close()` detaches the callbacks before it stops
 * the thread. User callbacks run on the event thread, so they must not call back into functions
 * that wait for the server.
 */
#include "platform/audio.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/names.hpp"
#include "platform/umask.hpp"

namespace vx::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A local server answers in milliseconds; this only bounds a server that hangs.
constexpr auto kServerTimeout = std::chrono::seconds(5);

// The playback buffer: the server's default of two seconds would leave a cue sounding long after
// its capture ended, while less than a short cue's length underruns on a busy machine.
constexpr std::uint32_t kPlaybackTargetMs = 200;
constexpr std::uint32_t kPlaybackRequestMs = 20;

// The NE formats are in native byte order, so samples can be handed to callbacks as plain integers
// or floats. The return after the switch covers a value outside the enumerators.
pa_sample_format_t pulse_format(AudioSampleType type) {
  switch (type) {
    case AudioSampleType::int16: return PA_SAMPLE_S16NE;
    case AudioSampleType::int32: return PA_SAMPLE_S32NE;
    case AudioSampleType::float32: return PA_SAMPLE_FLOAT32NE;
  }
  return PA_SAMPLE_FLOAT32NE;
}

// Not the inverse of `pulse_format` for every input: a device that runs in another format, such as
// packed 24-bit, is described as float32, and the server converts when a stream is opened that
// way.
AudioFormat our_format(const pa_sample_spec& sample_spec) {
  AudioFormat format;
  switch (sample_spec.format) {
    case PA_SAMPLE_S16NE: format.sample_type = AudioSampleType::int16; break;
    case PA_SAMPLE_S32NE: format.sample_type = AudioSampleType::int32; break;
    default: format.sample_type = AudioSampleType::float32; break;
  }
  format.channels = sample_spec.channels;
  format.rate = sample_spec.rate;
  return format;
}

// Counts whole frames first, so the size is a multiple of a frame: 20 ms of 44100 Hz int16 stereo
// is 882 frames, or 3528 bytes. At least one frame is returned even when the division gives 0. The
// product is taken in 64 bits because rate times milliseconds can pass 32 bits.
std::uint32_t bytes_for_ms(const AudioFormat& format, std::uint32_t ms) {
  const std::uint64_t frames = std::uint64_t{format.rate} * ms / 1000;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(frames, 1) * format.bytes_per_frame());
}

// One server connection with its own event thread. Callbacks run on that thread with the loop
// lock held; they hand results over through `mutex_`/`changed_`, which the waiting caller holds
// only while not holding the loop lock, so the two locks never wait on each other.
class Connection {
 public:
  // Returns a connection that has reached READY. On an early return the destructor tears down
  // however much was built, which is why `running_` is set only after the thread has started.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open() {
    // While it connects, the library narrows and restores the process's umask around its cookie
    // file on its event thread; two connections set up at once would leave the narrow mask behind.
    const auto mask_lock = lock_umask();
    std::unique_ptr<Connection> connection(new Connection());
    if (connection->loop_ == nullptr) return fail(audio_backend_error_text("cannot create the event loop"));
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_),
                                          std::string(names::kAppExecutableTitleCase).c_str());
    if (connection->context_ == nullptr) return fail(audio_backend_error_text("cannot create a server context"));
    pa_context_set_state_callback(connection->context_, &Connection::on_state, connection.get());
    // The null server name selects the library's default server. NOAUTOSPAWN makes a missing
    // server an error here instead of launching one.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(audio_backend_error_text(pa_strerror(pa_context_errno(connection->context_))));
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      return fail(audio_backend_error_text("cannot start the event loop"));
    }
    connection->running_ = true;
    const bool settled = connection->wait([&] { return connection->state_ == PA_CONTEXT_READY; });
    if (!settled) {
      connection->lock();
      std::string detail = pa_strerror(pa_context_errno(connection->context_));
      connection->unlock();
      // A failed context has set an error code that describes the failure. After a plain timeout
      // the context is still connecting and has no such code, so the text is replaced.
      if (!settled && !connection->failed()) detail = "the sound server did not answer";
      return fail(audio_backend_error_text(detail));
    }
    return connection;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The state callback is removed under the loop lock before disconnecting, so the deliberate
  // TERMINATED state does not reach the failure listener. The thread is stopped without the lock,
  // because stopping waits for a thread that needs the lock to finish. The context is released
  // after that, when no callback can be using it.
  ~Connection() {
    if (context_ != nullptr) {
      if (running_) lock();
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      if (running_) unlock();
    }
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }

  // Runs `change` under the hand-over mutex and wakes the waiter; for callbacks.
  template <typename Fn>
  void update(Fn&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    // Notifying after the mutex is released lets the woken waiter take it at once. `changed_`
    // outlives this call because the destructor joins the event thread first.
    changed_.notify_all();
  }

  // Waits, without the loop lock, until `done()` holds (checked under the hand-over mutex), the
  // connection fails, or the server timeout passes; true when `done()` holds.
  template <typename Pred>
  bool wait(Pred&& done) {
    // Must not be called on the event thread or with the loop lock held: the callbacks that would
    // make `done()` true could not run, and the wait would last until the timeout.
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, Clock::now() + kServerTimeout, [&] { return done() || failed(); });
    // Evaluated again so that a result which arrived together with a connection failure still
    // counts as success.
    return done();
  }

  // Both states are final for a context, so a connection that has failed once stays failed and has
  // to be replaced.
  bool failed() const { return state_ == PA_CONTEXT_FAILED || state_ == PA_CONTEXT_TERMINATED; }

  // A callback for context failures after the connection was made (for streams).
  void set_failure_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    failure_listener_ = std::move(listener);
  }

  // The server's description of the last error; takes the loop lock.
  std::string last_error() {
    lock();
    std::string text = pa_strerror(pa_context_errno(context_));
    unlock();
    return text;
  }

 private:
  Connection() : loop_(pa_threaded_mainloop_new()) {}

  // The listener is copied under the mutex but called after its release, so it may itself use
  // `update` or `set_failure_listener` without locking the mutex twice. It still runs with the
  // loop lock held. Exceptions stop here because they must not pass through the C library.
  static void on_state(pa_context* context, void* self_ptr) noexcept {
    auto* self = static_cast<Connection*>(self_ptr);
    const pa_context_state_t state = pa_context_get_state(context);
    std::function<void()> listener;
    self->update([&] {
      self->state_ = state;
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) listener = self->failure_listener_;
    });
    if (listener) {
      try {
        listener();
      } catch (...) {
      }
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // True once the event thread exists; tells the destructor whether there is a thread to lock out
  // and stop.
  bool running_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Written under `mutex_`, but atomic because `failed()` is also called without that mutex.
  std::atomic<pa_context_state_t> state_ = PA_CONTEXT_UNCONNECTED;
  std::function<void()> failure_listener_;
};

// Issues one server operation whose callbacks fill `slot` and set `slot.done`, and waits for it.
template <typename Slot, typename Issue>
[[nodiscard]] Result<> run_operation(Connection& connection, Slot& slot, Issue issue) {
  // The operation is issued under the loop lock, so its callback cannot run before `issue` has
  // returned. A null operation means the library refused the request outright, for example because
  // the context is no longer ready.
  connection.lock();
  pa_operation* operation = issue(connection.context(), &slot);
  connection.unlock();
  if (operation == nullptr) return fail(audio_backend_error_text(connection.last_error()));
  const bool done = connection.wait([&] { return slot.done; });
  // Callbacks hold the loop lock, so taking it here also waits for the one that set `done` to
  // return before the caller's slot goes out of scope. After a timeout, cancelling under the lock
  // keeps a late answer from writing to that slot.
  connection.lock();
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  connection.unlock();
  if (!done) return fail(audio_backend_error_text("the sound server did not answer"));
  return {};
}

// Lives on the stack of the function that waits. `connection` is the callback's way to `update`,
// and `done` is the member that `run_operation` polls.
struct ServerInfoSlot {
  Connection* connection = nullptr;
  bool done = false;
  std::string default_source;
  std::string default_sink;
};

// The server info is valid only during the callback, so the names are copied. If `info` is null
// they stay empty, which `default_device_on` treats as having no default.
void on_server_info(pa_context*, const pa_server_info* info, void* slot_ptr) noexcept {
  auto* slot = static_cast<ServerInfoSlot*>(slot_ptr);
  slot->connection->update([&] {
    if (info != nullptr) {
      if (info->default_source_name != nullptr) slot->default_source = info->default_source_name;
      if (info->default_sink_name != nullptr) slot->default_sink = info->default_sink_name;
    }
    slot->done = true;
  });
}

[[nodiscard]] Result<ServerInfoSlot> server_info(Connection& connection) {
  ServerInfoSlot slot;
  slot.connection = &connection;
  VX_RETURN_IF_ERROR(run_operation(connection, slot, [](pa_context* context, ServerInfoSlot* s) {
    return pa_context_get_server_info(context, &on_server_info, s);
  }));
  return slot;
}

// `devices` and `formats` are filled in step: the same index in both describes the same device.
struct DeviceSlot {
  Connection* connection = nullptr;
  bool done = false;
  int error = 0;  // the server's error code when the listing failed
  std::vector<AudioDevice> devices;
  std::vector<AudioFormat> formats;
};

// The library calls this once per device with `eol` 0, then once more with a positive `eol` at the
// end or a negative one on failure. Two devices therefore give 0, 0, 1, and the last call carries
// no `info`.
template <typename Info>
void collect_device(pa_context* context, const Info* info, int eol, void* slot_ptr) noexcept {
  auto* slot = static_cast<DeviceSlot*>(slot_ptr);
  // The error code is read while still inside the callback, before another operation on the
  // context can replace it.
  const int error = eol < 0 ? pa_context_errno(context) : 0;
  slot->connection->update([&] {
    try {
      if (eol != 0) {
        slot->error = error;
        slot->done = true;
        return;
      }
      AudioDevice device;
      if (info->name != nullptr) device.name = info->name;
      if (info->description != nullptr) device.description = info->description;
      // A sink description has no `monitor_of_sink` member, so this must be decided at compile
      // time. Sinks keep the default value of `monitor`.
      if constexpr (std::is_same_v<Info, pa_source_info>) device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      slot->devices.push_back(std::move(device));
      slot->formats.push_back(our_format(info->sample_spec));
    } catch (...) {
      slot->error = PA_ERR_INTERNAL;
      slot->done = true;
    }
  });
}

// A null `name` lists every device of the kind; otherwise just the named one is looked up. The
// callback is the same, so the slot then holds a single entry.
[[nodiscard]] Result<DeviceSlot> query_devices(Connection& connection, bool sources, const std::string* name) {
  DeviceSlot slot;
  slot.connection = &connection;
  VX_RETURN_IF_ERROR(run_operation(connection, slot, [&](pa_context* context, DeviceSlot* s) {
    if (sources) {
      return name != nullptr ? pa_context_get_source_info_by_name(context, name->c_str(), &collect_device, s)
                             : pa_context_get_source_info_list(context, &collect_device, s);
    }
    return name != nullptr ? pa_context_get_sink_info_by_name(context, name->c_str(), &collect_device, s)
                           : pa_context_get_sink_info_list(context, &collect_device, s);
  }));
  // A lookup by name that finds nothing is reported with this exact text, because
  // `default_device_on` compares the error with it to tell a vanished device from a server
  // failure.
  if (slot.error == PA_ERR_NOENTITY && name != nullptr) return fail(std::string(kAudioDeviceGoneText));
  if (slot.error != 0) return fail(audio_backend_error_text(pa_strerror(slot.error)));
  return slot;
}

// Takes two round trips: the server info gives the default's name, then a lookup by that name
// gives its description. An empty optional means there is no usable default, while an error means
// the server could not be asked.
[[nodiscard]] Result<std::optional<AudioDevice>> default_device_on(Connection& connection, bool source) {
  VX_ASSIGN_OR_RETURN(ServerInfoSlot info, server_info(connection));
  const std::string& name = source ? info.default_source : info.default_sink;
  if (name.empty()) return std::optional<AudioDevice>();
  auto found = query_devices(connection, source, &name);
  // The default names a device that has just gone: there is no default at this moment.
  if (!found && found.error() == kAudioDeviceGoneText) return std::optional<AudioDevice>();
  if (!found) return fail(found.error());
  if (found->devices.empty()) return std::optional<AudioDevice>();
  AudioDevice device = std::move(found->devices.front());
  // With no microphone the server makes a speaker monitor its default source; dictating what the
  // speakers play is never what the user asked for.
  if (device.monitor) return std::optional<AudioDevice>();
  return std::optional<AudioDevice>(std::move(device));
}

// Opens a connection for this one question and drops it on return; `DefaultSinkWatch` calls
// `default_device_on` directly to reuse its own.
[[nodiscard]] Result<std::optional<AudioDevice>> default_device(bool source) {
  VX_ASSIGN_OR_RETURN(auto connection, Connection::open());
  return default_device_on(*connection, source);
}

[[nodiscard]] Result<AudioFormat> device_format(bool source, const std::string& name) {
  VX_ASSIGN_OR_RETURN(auto connection, Connection::open());
  VX_ASSIGN_OR_RETURN(DeviceSlot found, query_devices(*connection, source, &name));
  if (found.formats.empty()) return fail(std::string(kAudioDeviceGoneText));
  return found.formats.front();
}

}  // namespace

std::string_view audio_sample_type_name(AudioSampleType type) {
  switch (type) {
    case AudioSampleType::int16: return "I16";
    case AudioSampleType::int32: return "I32";
    case AudioSampleType::float32: return "F32";
  }
  return "F32";
}

// int16 takes 2 bytes and the other two types 4, so int16 stereo gives 4 and float32 with six
// channels gives 24. The result is 0 for zero channels; the stream callbacks divide by it and rely
// on `connect` having rejected that format.
std::size_t AudioFormat::bytes_per_frame() const {
  const std::size_t sample_bytes = sample_type == AudioSampleType::int16 ? 2 : 4;
  return sample_bytes * channels;
}

std::string audio_backend_error_text(std::string_view detail) {
  return fmt::format("A backend-specific error has occurred: {}", detail);
}

Result<std::vector<AudioDevice>> list_audio_sources() {
  VX_ASSIGN_OR_RETURN(auto connection, Connection::open());
  VX_ASSIGN_OR_RETURN(DeviceSlot found, query_devices(*connection, true, nullptr));
  return std::move(found.devices);
}

Result<std::optional<AudioDevice>> default_audio_source() { return default_device(true); }
Result<std::optional<AudioDevice>> default_audio_sink() { return default_device(false); }
Result<AudioFormat> audio_source_format(const std::string& source) { return device_format(true, source); }
Result<AudioFormat> audio_sink_format(const std::string& sink) { return device_format(false, sink); }

// The library callbacks hold a raw pointer to this object, so it stays at one heap address while
// `AudioStream` moves around it. It must go through `close()` before destruction: `connection` is
// the first member and would otherwise be destroyed last, with its thread still running after the
// callbacks were gone.
struct AudioStream::Impl {
  std::unique_ptr<Connection> connection;
  pa_stream* stream = nullptr;
  AudioFormat format;
  CaptureDataFn on_data;
  PlaybackFillFn on_fill;
  StreamErrorFn on_error;
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // under the connection's hand-over mutex
  bool error_reported = false;                      // loop thread only
  bool closing = false;                             // loop thread, or under the loop lock
  std::optional<Clock::time_point> capture_origin;  // loop thread: when the first frame was recorded
  std::uint64_t frames_delivered = 0;               // loop thread
  std::chrono::milliseconds fragment{0};            // capture: how much audio one callback brings

  // Reports the first failure once the stream was ready; runs on the loop thread.
  void report(const std::string& reason) noexcept {
    // The loss of the connection and the failure of the stream can both arrive for one event; the
    // first one reported wins, and nothing is reported once closing has begun.
    if (closing || error_reported || !on_error) return;
    error_reported = true;
    try {
      on_error(reason);
    } catch (...) {
    }
  }

  // Reads the context's last error, so it needs the loop lock or the event thread. KILLED counts
  // as a lost device because the server kills a stream that may not move when its device
  // disappears.
  std::string failure_reason() const {
    const int error = pa_context_errno(connection->context());
    if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED) return std::string(kAudioDeviceGoneText);
    return audio_backend_error_text(pa_strerror(error));
  }

  static void on_state(pa_stream* stream, void* self_ptr) noexcept {
    auto* self = static_cast<Impl*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    bool was_ready = false;
    self->connection->update([&] {
      was_ready = self->state == PA_STREAM_READY;
      self->state = state;
    });
    // A failure before READY is left to `connect`, which returns it to the opener; reporting it
    // here too would deliver it twice.
    if (was_ready && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->report(self->failure_reason());
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* self_ptr) noexcept {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t frame = self->format.bytes_per_frame();
    // One notification can cover several queued fragments, so the loop peeks until the queue is
    // empty, which shows as zero bytes. A hole has null data but a nonzero size and must still be
    // dropped.
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const auto now = Clock::now();
      if (!self->capture_origin) {
        // The latency runs from the recording of the first frame not yet dropped, which is the
        // first frame of this fragment. It is read once: the server's interpolated latency wanders
        // by tens of milliseconds, while the device's frame count is the capture's true clock.
        pa_usec_t latency = 0;
        int negative = 0;
        auto origin = now;
        // A latency of 30000 µs puts the origin 30 ms before this callback. Without a usable
        // estimate the origin is the callback's own time.
        if (pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
          origin -= std::chrono::microseconds(latency);
        }
        self->capture_origin = origin;
      }
      if (data != nullptr && !self->closing) {
        // The instant comes from the frames counted before this fragment: at 48000 Hz, 4800 frames
        // delivered place it 100 ms after the origin.
        CaptureTiming timing;
        timing.callback = now;
        // On a busy machine a late first estimate can put this after the callback; it is kept, so
        // that instants always advance exactly with the frames.
        timing.capture = *self->capture_origin +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                             self->frames_delivered * 1'000'000'000 / std::max<std::uint32_t>(self->format.rate, 1)));
        try {
          self->on_data(std::span(static_cast<const std::byte*>(data), bytes), timing);
        } catch (...) {
        }
      }
      // A hole (no data) stands for frames the device produced, so it advances the clock too.
      self->frames_delivered += bytes / frame;
      // Dropping releases the memory that `data` points to, so it has to follow `on_data`, and a
      // consumer that wants to keep the samples must copy them.
      pa_stream_drop(stream);
    }
  }

  static void on_write(pa_stream* stream, std::size_t, void* self_ptr) noexcept {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t frame = self->format.bytes_per_frame();
    // The server's buffer may hand out less than was asked for at once: fill until it asks no more,
    // or no further request comes and playback never starts.
    while (!self->closing) {
      const std::size_t writable = pa_stream_writable_size(stream);
      // The library signals an error with the largest `size_t`, which would otherwise pass for a
      // huge request. Less than one frame cannot be filled.
      if (writable == static_cast<std::size_t>(-1) || writable < frame) return;
      void* data = nullptr;
      std::size_t bytes = writable;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) return;
      // Rounds down to whole frames: with 8-byte frames, 1004 bytes become 1000, and the rest is
      // asked for on the next pass.
      bytes -= bytes % frame;
      if (bytes == 0) {
        // A write that was begun must be either written or cancelled before the next one.
        pa_stream_cancel_write(stream);
        return;
      }
      pa_usec_t latency = 0;
      int negative = 0;
      std::chrono::nanoseconds until_heard{0};
      // Measured before this block is queued, so it is the delay until the block's first frame is
      // heard. It stays 0 while no estimate is available.
      if (pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
        until_heard = std::chrono::microseconds(latency);
      }
      try {
        self->on_fill(std::span(static_cast<std::byte*>(data), bytes), until_heard);
      } catch (...) {
        // The buffer may be partly filled when the callback throws. Zero bytes are silence in all
        // three sample types.
        std::fill_n(static_cast<std::byte*>(data), bytes, std::byte{0});
      }
      // `data` came from `pa_stream_begin_write`, so the library owns the memory and no free
      // function is passed.
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    }
  }

  // Creates the stream and waits until the server accepts or refuses it. The data callbacks must
  // be set beforehand, since the event thread may use them as soon as the loop lock is released.
  [[nodiscard]] Result<> connect(const std::string& device, bool capture) {
    pa_sample_spec sample_spec;
    sample_spec.format = pulse_format(format.sample_type);
    sample_spec.rate = format.rate;
    sample_spec.channels = static_cast<std::uint8_t>(format.channels);
    // The limit is checked on the original channel count, because the narrowed one could look
    // valid: 257 would become 1.
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
      return fail("The requested stream configuration is not supported by the device.");
    }
    pa_channel_map map;
    // The extending form also gives a map for channel counts that have no standard layout, by
    // filling up with auxiliary channels.
    if (pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return fail("The requested stream configuration is not supported by the device.");
    }
    connection->set_failure_listener([this] { report(audio_backend_error_text("the sound server connection was lost")); });
    connection->lock();
    stream = pa_stream_new(connection->context(), capture ? "Voxtane capture" : "Voxtane playback", &sample_spec, &map);
    if (stream == nullptr) {
      std::string reason = failure_reason();
      connection->unlock();
      return fail(reason);
    }
    pa_stream_set_state_callback(stream, &Impl::on_state, this);
    pa_buffer_attr attr;
    // The largest value asks the server for its own default; each direction then overrides just
    // the fields that matter to it.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // DONT_MOVE ties the stream to the requested device, so losing the device ends the stream
    // instead of switching it silently. The timing flags keep the latency estimate current for the
    // data callbacks. For capture, NO_REMIX keeps the server from mixing channels up or down.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      (capture ? PA_STREAM_NO_REMIX_CHANNELS : PA_STREAM_NOFLAGS));
    int result = 0;
    if (capture) {
      attr.fragsize = bytes_for_ms(format, static_cast<std::uint32_t>(std::max<std::int64_t>(fragment.count(), 1)));
      pa_stream_set_read_callback(stream, &Impl::on_read, this);
      result = pa_stream_connect_record(stream, device.c_str(), &attr, flags);
    } else {
      // For 48000 Hz float32 stereo, 200 ms is 9600 frames or 76800 bytes, and the 20 ms request
      // size is 7680 bytes.
      attr.tlength = bytes_for_ms(format, kPlaybackTargetMs);
      attr.minreq = bytes_for_ms(format, kPlaybackRequestMs);
      pa_stream_set_write_callback(stream, &Impl::on_write, this);
      result = pa_stream_connect_playback(stream, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    // The reason is fetched before the lock is released, while the error code still belongs to
    // this connect call.
    std::string reason = result < 0 ? failure_reason() : std::string();
    connection->unlock();
    if (result < 0) return fail(reason);
    // FAILED and TERMINATED also end the wait, so a refused stream returns at once instead of
    // using up the timeout.
    const bool settled = connection->wait([&] { return state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED; });
    if (settled && state == PA_STREAM_READY) return {};
    if (!settled) return fail(audio_backend_error_text("the sound server did not answer"));
    connection->lock();
    reason = failure_reason();
    connection->unlock();
    return fail(reason);
  }

  // Can be called again: after the first time `connection` is null and it returns at once. It must
  // not run inside one of the stream's callbacks, because the event thread cannot stop itself.
  void close() {
    if (connection == nullptr) return;
    connection->lock();
    // The connection's failure listener is still installed after the unlock below; this flag makes
    // `report` ignore a failure that arrives before the thread stops.
    closing = true;
    if (stream != nullptr) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    connection->unlock();
    // Stopping the event thread means no callback of ours runs any more.
    connection.reset();
  }
};

AudioStream::AudioStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioStream::AudioStream(AudioStream&&) noexcept = default;
// The current stream has to be closed before its `Impl` is replaced; a defaulted assignment would
// destroy it without `close()`. The self check keeps an object from closing its own stream.
AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
AudioStream::~AudioStream() { close(); }

Result<AudioStream> AudioStream::open_capture(const std::string& source, const AudioFormat& format,
                                              CaptureDataFn on_data, StreamErrorFn on_error,
                                              std::chrono::milliseconds fragment) {
  auto impl = std::make_unique<Impl>();
  impl->format = format;
  impl->fragment = fragment;
  impl->on_data = std::move(on_data);
  impl->on_error = std::move(on_error);
  VX_ASSIGN_OR_RETURN(impl->connection, Connection::open());
  auto connected = impl->connect(source, true);
  if (!connected) {
    // The connection's thread is already running and may hold pointers into `impl`, so it is shut
    // down before `impl` is destroyed.
    impl->close();
    return fail(connected.error());
  }
  return AudioStream(std::move(impl));
}

Result<AudioStream> AudioStream::open_playback(const std::string& sink, const AudioFormat& format,
                                               PlaybackFillFn on_fill, StreamErrorFn on_error) {
  auto impl = std::make_unique<Impl>();
  impl->format = format;
  impl->on_fill = std::move(on_fill);
  impl->on_error = std::move(on_error);
  VX_ASSIGN_OR_RETURN(impl->connection, Connection::open());
  auto connected = impl->connect(sink, false);
  if (!connected) {
    impl->close();
    return fail(connected.error());
  }
  return AudioStream(std::move(impl));
}

namespace {
// An operation that answers only whether it succeeded (cork, subscribe).
struct SuccessSlot {
  Connection* connection = nullptr;
  bool done = false;
  bool success = false;
};

// A template because the library passes a stream to the callback of a cork and a context to that
// of a subscribe, with otherwise equal signatures.
template <typename Object>
void on_success(Object*, int success, void* slot_ptr) noexcept {
  auto* slot = static_cast<SuccessSlot*>(slot_ptr);
  slot->connection->update([&] {
    slot->success = success != 0;
    slot->done = true;
  });
}
}  // namespace

// Uncorks the stream and waits for the server's confirmation. A stream that was closed, or is no
// longer READY, is reported as a lost device.
Result<> AudioStream::start() {
  if (impl_ == nullptr || impl_->connection == nullptr) return fail(std::string(kAudioStreamDeviceGoneText));
  Connection& connection = *impl_->connection;
  SuccessSlot slot;
  slot.connection = &connection;
  pa_stream* stream = impl_->stream;
  connection.lock();
  const bool usable = pa_stream_get_state(stream) == PA_STREAM_READY;
  connection.unlock();
  if (!usable) return fail(std::string(kAudioStreamDeviceGoneText));
  VX_RETURN_IF_ERROR(run_operation(connection, slot, [stream](pa_context*, SuccessSlot* s) {
    return pa_stream_cork(stream, 0, &on_success<pa_stream>, s);
  }));
  if (slot.success) return {};
  connection.lock();
  const int error = pa_context_errno(connection.context());
  // The device can vanish between the first check and the server's answer, so the state is looked
  // at again before a general error is returned.
  const bool gone = pa_stream_get_state(stream) != PA_STREAM_READY || error == PA_ERR_NOENTITY || error == PA_ERR_KILLED;
  connection.unlock();
  if (gone) return fail(std::string(kAudioStreamDeviceGoneText));
  return fail(audio_backend_error_text(pa_strerror(error)));
}

// Fails while the library has no timing information for the stream yet. A negative latency is
// returned as 0.
Result<std::chrono::microseconds> AudioStream::latency() {
  if (impl_ == nullptr || impl_->connection == nullptr) return fail(std::string(kAudioStreamDeviceGoneText));
  Connection& connection = *impl_->connection;
  connection.lock();
  pa_usec_t usec = 0;
  int negative = 0;
  const int result = pa_stream_get_latency(impl_->stream, &usec, &negative);
  const std::string reason = result < 0 ? std::string(pa_strerror(pa_context_errno(connection.context()))) : "";
  connection.unlock();
  if (result < 0) return fail(audio_backend_error_text(reason));
  return std::chrono::microseconds(negative != 0 ? 0 : static_cast<std::int64_t>(usec));
}

void AudioStream::close() {
  if (impl_ != nullptr) impl_->close();
}

// Caches the last answer together with the change count it belongs to, so repeated questions cost
// no round trip until the server reports an event.
struct DefaultSinkWatch::Impl {
  std::atomic<std::uint64_t> changes = 0;  // counted on the loop thread
  std::optional<std::uint64_t> answered_at;
  std::optional<AudioDevice> answer;
  std::function<void()> on_change;  // set before the subscription, then only read
  std::unique_ptr<Connection> connection;  // last, so that it goes first

  // Removes both paths to `on_change` before the members go. The connection is then destroyed
  // first and stops its thread while `changes` and `on_change` still exist.
  ~Impl() {
    if (connection == nullptr) return;
    connection->set_failure_listener({});
    connection->lock();
    pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
    connection->unlock();
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self_ptr) noexcept {
    auto* self = static_cast<Impl*>(self_ptr);
    // Counted before the callback runs, so a thread that `on_change` wakes already finds the
    // cached answer out of date.
    self->changes.fetch_add(1);
    if (self->on_change) {
      try {
        self->on_change();
      } catch (...) {
      }
    }
  }
};

DefaultSinkWatch::DefaultSinkWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DefaultSinkWatch::DefaultSinkWatch(DefaultSinkWatch&&) noexcept = default;
DefaultSinkWatch& DefaultSinkWatch::operator=(DefaultSinkWatch&&) noexcept = default;
DefaultSinkWatch::~DefaultSinkWatch() = default;

Result<DefaultSinkWatch> DefaultSinkWatch::open(std::function<void()> on_change) {
  auto impl = std::make_unique<Impl>();
  impl->on_change = std::move(on_change);
  VX_ASSIGN_OR_RETURN(impl->connection, Connection::open());
  Connection& connection = *impl->connection;
  // Losing the server is announced like a change; the owner asks again and gets the error from
  // `default_sink()`.
  if (impl->on_change) connection.set_failure_listener(impl->on_change);
  connection.lock();
  // Installed before subscribing so that the first event has a receiver. The pointer stays valid
  // when the watch is moved, because the move hands over the `unique_ptr` and not the object.
  pa_context_set_subscribe_callback(connection.context(), &Impl::on_event, impl.get());
  connection.unlock();
  SuccessSlot slot;
  slot.connection = &connection;
  VX_RETURN_IF_ERROR(run_operation(connection, slot, [](pa_context* context, SuccessSlot* s) {
    // SERVER events cover a change of the default's name, and SINK events cover sinks that appear,
    // disappear or change.
    return pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
        &on_success<pa_context>, s);
  }));
  if (!slot.success) return fail(audio_backend_error_text(connection.last_error()));
  return DefaultSinkWatch(std::move(impl));
}

Result<std::optional<AudioDevice>> DefaultSinkWatch::default_sink() {
  Connection& connection = *impl_->connection;
  if (connection.failed()) return fail(audio_backend_error_text("the sound server connection was lost"));
  // A change heard during the question below is asked about again next time.
  const std::uint64_t changes = impl_->changes.load();
  // `answered_at` starts empty and equals no count, so the first call always asks. A cached empty
  // optional is a valid answer too.
  if (impl_->answered_at == changes) return impl_->answer;
  VX_ASSIGN_OR_RETURN(impl_->answer, default_device_on(connection, false));
  // Stores the count read before the question: if it was 3 and an event raised it to 4 meanwhile,
  // the next call sees 3 against 4 and asks again. A failed question never gets here, so it is
  // retried as well.
  impl_->answered_at = changes;
  return impl_->answer;
}

}  // namespace vx::platform
