/*
 * Checks the running text preview of a dictation from its parts up to its own thread: the
 * admission decision, the resampler, the chunk channel, and then the preview thread with a worker
 * process behind it. The thread tests go through PreviewRig, which starts a preview on a test
 * engine, offers audio from a feeder thread and gathers the texts that come back as engine events.
 * A count of running previews, shared by the whole process, tells when a preview thread has ended,
 * so the rig waits for it to fall to 0 before it is destroyed.
 */
#include "dictation/live_preview.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "audio/capture_helpers.hpp"
#include "dictation/engine_rig.hpp"
#include "dictation/recognition/feeding.hpp"
#include "dictation/recognition/standin_speech.hpp"
#include "dictation/recognition/worker_fixtures.hpp"
#include "models/live_previews.hpp"
#include "models/resource_manager.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_wav.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::recognition::speech_like;
using test::recognition::Stretch;

// --- admission ------------------------------------------------------------------------------------

constexpr std::uint64_t kGiB = 1'073'741'824;

// The rows that expect a refusal spoil a single input, so a wrong answer points at one rule. The
// memory rows come in pairs, one at the exact need and one a byte below it, which pins the
// comparison as "at least".
TEST(LivePreviewAdmission, DecidesInItsOrder) {
  enum class Resources { usable, poisoned, restarting };
  struct Case {
    std::string label;
    bool setting = true;
    std::string model = "parakeet-tdt-0.6b-v2";
    // The rows that write {} here get the enumerator with value 0, not this default, because an
    // explicit empty initialiser replaces it. The same holds for `resources`, where usable is the
    // first enumerator.
    models::VerifyOutcome files = models::VerifyOutcome::Ready;
    Resources resources = Resources::usable;
    models::SystemMemory memory;
    bool admitted = false;
  };
  // An absent figure becomes known = false with 0 bytes, so a row can tell "unreadable" from a
  // small amount.
  const auto memory = [](std::optional<std::uint64_t> total, std::optional<std::uint64_t> available) {
    models::SystemMemory m;
    m.total_known = total.has_value();
    m.total_bytes = total.value_or(0);
    m.available_known = available.has_value();
    m.available_bytes = available.value_or(0);
    return m;
  };
  // 15 % of 16 GiB, truncated, and the margin.
  const std::uint64_t need16 = 2'576'980'377ull + 262'144'000ull;
  // 15 % of 4 GiB is 644'245'094 bytes, which is under the floor of 1'073'741'824. The floor plus
  // the margin of 262'144'000 gives the 1'335'885'824 of those rows. An unknown total is held to
  // the same sum, while an unknown available amount admits.
  const std::vector<Case> cases = {
      {"setting off", false, "parakeet-tdt-0.6b-v2", {}, {}, memory(16 * kGiB, 16 * kGiB), false},
      {"moonshine-small", true, "moonshine-small", {}, {}, memory(16 * kGiB, 16 * kGiB), false},
      {"moonshine-medium", true, "moonshine-medium", {}, {}, memory(16 * kGiB, 16 * kGiB), false},
      {"the tiny model itself", true, "moonshine-tiny-streaming", {}, {}, memory(16 * kGiB, 16 * kGiB), false},
      {"tiny files missing", true, "parakeet-tdt-0.6b-v2", models::VerifyOutcome::Missing, {},
       memory(16 * kGiB, 16 * kGiB), false},
      {"tiny files still checking", true, "parakeet-tdt-0.6b-v2", models::VerifyOutcome::Checking, {},
       memory(16 * kGiB, 16 * kGiB), false},
      {"resource state poisoned", true, "parakeet-tdt-0.6b-v2", {}, Resources::poisoned,
       memory(16 * kGiB, 16 * kGiB), false},
      {"update restart pending", true, "parakeet-tdt-0.6b-v2", {}, Resources::restarting,
       memory(16 * kGiB, 16 * kGiB), false},
      {"16 GiB, exactly the need", true, "whisper-base", {}, {}, memory(16 * kGiB, need16), true},
      {"16 GiB, one byte short", true, "whisper-base", {}, {}, memory(16 * kGiB, need16 - 1), false},
      {"4 GiB: the 1 GiB floor", true, "whisper-base", {}, {}, memory(4 * kGiB, 1'335'885'824), true},
      {"4 GiB: one byte short of the floor", true, "whisper-base", {}, {}, memory(4 * kGiB, 1'335'885'823), false},
      {"total unreadable, exactly the need", true, "whisper-base", {}, {}, memory(std::nullopt, 1'335'885'824),
       true},
      {"total unreadable, one byte short", true, "whisper-base", {}, {}, memory(std::nullopt, 1'335'885'823),
       false},
      {"available unreadable", true, "whisper-base", {}, {}, memory(16 * kGiB, std::nullopt), true},
      {"nothing readable", true, "whisper-base", {}, {}, memory(std::nullopt, std::nullopt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each row, so that a poisoned or restarting state cannot reach the rows after
    // it.
    models::ResourceManager resources;
    // The exception leaves the block while the resource state is held, so the holder is destroyed
    // during unwinding; that is what poisons the manager. The int is swallowed here and the
    // manager alone keeps the trace.
    if (c.resources == Resources::poisoned) {
      try {
        auto state = resources.resource_state();
        throw 1;
      } catch (int) {
      }
    }
    if (c.resources == Resources::restarting) {
      ASSERT_TRUE(resources.begin_update_restart());
    }
    bool asked_files = false;
    // The functions refer to this turn's locals, so the sources must not be used after the turn
    // ends.
    const PreviewAdmissionSources sources{
        .preview_files =
            [&](const std::filesystem::path& folder) {
              EXPECT_EQ(folder, "/models");
              asked_files = true;
              return c.files;
            },
        .resources = &resources,
        .memory = [&] { return c.memory; },
    };
    // The rows refused for poisoning, a pending restart or low memory must have asked for the
    // files too, which places the file check before those decisions.
    EXPECT_EQ(live_preview_admission("/models", c.setting, c.model, sources), c.admitted);
    // The setting and the model decide before the files are looked at.
    EXPECT_EQ(asked_files, c.setting && !c.model.starts_with("moonshine"));
  }
  EXPECT_EQ(live_preview_memory_need(16 * kGiB), need16);
  EXPECT_EQ(live_preview_memory_need(std::nullopt), 1'335'885'824u);
  // As a double the largest total rounds to 2^64, and 15 % of that is about 2.77e18, so neither
  // the conversion back nor the added margin overflows 64 bits.
  EXPECT_EQ(live_preview_memory_need(std::numeric_limits<std::uint64_t>::max()),
            static_cast<std::uint64_t>(static_cast<double>(std::numeric_limits<std::uint64_t>::max()) * 0.15) +
                262'144'000u);
}

// --- resampler ------------------------------------------------------------------------------------

float cleaned(float sample) {
  // This has to come before the clamp: an infinity would otherwise turn into full scale, and a NaN
  // into -1, since std::max(-1.0f, NaN) keeps its first argument.
  if (std::isnan(sample) || std::isinf(sample)) return 0.0f;
  return std::min(1.0f, std::max(-1.0f, sample));
}

// One run at one rate computed directly: position 1 + j·step over the whole run, the sample before
// the first being the first.
std::vector<float> direct(const std::vector<float>& input, std::uint32_t rate) {
  std::vector<float> c;
  for (const float s : input) c.push_back(cleaned(s));
  // At the target rate the samples go through one for one, cleaned but not interpolated: 300 in,
  // 300 out.
  if (rate == 16'000) return c;
  std::vector<float> out;
  // Input samples per output sample: 3.0 for 48 kHz, 2.75625 for 44.1 kHz, 0.5 for 8 kHz.
  const double step = rate / 16'000.0;
  for (std::size_t j = 0;; ++j) {
    // Multiplied out from j rather than added up, so rounding does not grow along the run. With
    // 4800 samples at 48 kHz the positions are 1, 4, ... 4798, which makes 1600 outputs.
    const double position = 1.0 + static_cast<double>(j) * step;
    if (position >= static_cast<double>(c.size())) break;
    // A position between i and i + 1 mixes c[i - 1] and c[i]. Position 1.0 is therefore c[0]
    // itself, and 1.5, the second one at 8 kHz, is halfway between c[0] and c[1].
    const auto i = static_cast<std::size_t>(position);
    const float a = i == 0 ? c[0] : c[i - 1];
    out.push_back(static_cast<float>(a + (position - static_cast<double>(i)) * (c[i] - a)));
  }
  return out;
}

// A sine of 0.05 radians a sample, about 126 samples to the period. Its value and slope keep
// changing, so a resampler that reads at a slightly wrong position gives visibly wrong samples.
std::vector<float> ramp(std::size_t n, float scale = 1.0f) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(scale * std::sin(0.05f * static_cast<float>(i)));
  return out;
}

// The resampler gets its input piece by piece, while the expected output is computed from whole
// runs. Any trace of a chunk border inside a run shows up as a difference in count or value.
TEST(LivePreviewResampler, MatchesTheDirectComputation) {
  // One call of push(), with a reset() ahead of it when `reset_before` is set.
  struct Piece {
    std::vector<float> samples;
    std::uint32_t rate;
    bool reset_before = false;
  };
  struct Case {
    std::string label;
    std::vector<Piece> pieces;
    // The pieces that form one run each: [first, last] indices.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
  };
  const std::vector<float> long_ramp = ramp(5000);
  const auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<float>(long_ramp.begin() + static_cast<std::ptrdiff_t>(from),
                              long_ramp.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // In the 44.1 kHz row the position after the first 1441 samples is 1442.51875, so the third
  // chunk, just 7 samples long, must go on from a fraction. In the last row the step is 1.5, and
  // position 2.5 lies midway between 0.5 and the infinity cleaned to 0, which gives 0.25; cleaning
  // after the interpolation would give something else.
  const std::vector<Case> cases = {
      {"16 kHz passes through", {{slice(0, 300), 16'000}}, {{0, 0}}},
      {"48 kHz in one chunk", {{slice(0, 4800), 48'000}}, {{0, 0}}},
      {"44.1 kHz carried across uneven chunks",
       {{slice(0, 441), 44'100}, {slice(441, 1441), 44'100}, {slice(1441, 1448), 44'100}, {slice(1448, 4410), 44'100}},
       {{0, 3}}},
      {"8 kHz carried across chunks", {{slice(0, 100), 8'000}, {slice(100, 333), 8'000}}, {{0, 1}}},
      {"a rate change restarts at position 1.0",
       {{slice(0, 480), 48'000}, {slice(480, 921), 44'100}, {slice(921, 2000), 44'100}, {slice(2000, 2160), 16'000},
        {slice(2160, 2640), 48'000}},
       {{0, 0}, {1, 2}, {3, 3}, {4, 4}}},
      {"a reset restarts at the same rate", {{slice(0, 1000), 44'100}, {slice(1000, 2000), 44'100, true}},
       {{0, 0}, {1, 1}}},
      {"cleaning at 16 kHz", {{{nan, inf, -inf, 2.0f, -3.0f, 0.5f}, 16'000}}, {{0, 0}}},
      {"cleaning inside the interpolation", {{{nan, 0.5f, inf, -inf, 1.5f, -0.25f, 4.0f, 0.0f, 0.1f}, 24'000}},
       {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PreviewResampler resampler;
    std::deque<float> out;
    for (const Piece& piece : c.pieces) {
      if (piece.reset_before) resampler.reset();
      resampler.push(piece.samples, piece.rate, out);
    }
    std::vector<float> expected;
    for (const auto& [first, last] : c.runs) {
      std::vector<float> run;
      // Joins the pieces of a run before computing it. A new run starts where the rate changes or
      // a reset was made, and there the position goes back to 1.0.
      for (std::size_t i = first; i <= last; ++i) run.insert(run.end(), c.pieces[i].samples.begin(), c.pieces[i].samples.end());
      const std::vector<float> part = direct(run, c.pieces[first].rate);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    // The sizes must agree before the loop, which indexes both sequences by the same i.
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(out[i], expected[i], 1e-6) << "sample " << i;
      ASSERT_TRUE(std::isfinite(out[i]));
      ASSERT_LE(std::abs(out[i]), 1.0f);
    }
  }
}

// --- channel --------------------------------------------------------------------------------------

TEST(LivePreviewChannel, AFullChannelDropsAndAClosedOneDrains) {
  PreviewAudioChannel channel;
  // The offsets number the chunks, so that the checks below can tell which ones were kept.
  for (std::uint64_t i = 0; i < kPreviewChannelChunks; ++i) {
    ASSERT_TRUE(channel.offer({{0.0f}, i, 16'000}));
  }
  const auto before = Clock::now();
  EXPECT_FALSE(channel.offer({{0.0f}, 512, 16'000})) << "the offer never waits";
  EXPECT_LT(Clock::now() - before, 50ms);
  std::vector<audio::PreviewChunk> taken;
  // False although chunks were handed over: the result tells whether the channel is finished, not
  // whether anything arrived.
  EXPECT_FALSE(channel.take(0ms, taken));
  ASSERT_EQ(taken.size(), kPreviewChannelChunks);
  // The newest kept chunk is the last one that fitted, so a full channel turns away the new chunk
  // and does not push out an old one.
  EXPECT_EQ(taken.back().sample_offset, kPreviewChannelChunks - 1);
  // Taking the chunks made room again, and this one is still waiting when the channel closes.
  ASSERT_TRUE(channel.offer({{0.0f}, 600, 16'000}));
  channel.close();
  EXPECT_FALSE(channel.offer({{0.0f}, 601, 16'000}));
  taken.clear();
  // The remaining chunk and the end come out of the same call, so a reader must use what it took
  // before acting on a true result.
  EXPECT_TRUE(channel.take(1s, taken));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].sample_offset, 600u);
}

// --- the thread against the real worker -----------------------------------------------------------

constexpr std::uint32_t kRate = 48'000;
// Given to the preview at its start and expected back in its records and events.
constexpr std::uint64_t kSession = 7;

// `at` is when the test thread took the event from the channel, which may be later than when it
// was sent.
struct SeenPreview {
  std::string text;
  Clock::time_point at;
};

// Audio the stand-in hears as "foxtrot delta" in its first second and "charlie hotel" from 2.0 s.
std::vector<float> two_phrases() {
  // The stretches before the second phrase add up to 0.10 + 0.10 + 0.06 + 1.74 = 2.00 s, so a cut
  // at 2 * kRate falls exactly between the phrases. The whole lasts 3.08 s.
  return speech_like(kRate, {{0.10, true},
                             {0.10, false},
                             {0.06, true},
                             {1.74, false},
                             {0.04, true},
                             {0.10, false},
                             {0.14, true},
                             {0.80, false}});
}

// A preview started on the engine of a test: its own event channel, diagnostics and workers.
class PreviewRig {
 public:
  explicit PreviewRig(const std::filesystem::path& models) {
    EngineOptions options;
    options.record_event = test::recognition::record_into(log_);
    options.recognition = workers_.settings;
    engine_ = test_support::open_test_engine(models, std::move(options), jobs_, events_);
    // `preview` stays empty when no preview was started. feed() and halt() dereference it, so they
    // need a started one.
    if (auto started = start_live_preview(true, *engine_, kSession, capture, cancel)) preview.emplace(std::move(*started));
  }
  // The feeder uses preview->offer, so it is stopped and joined before the preview is let go. The
  // wait for the thread comes last but still inside the body, while the engine and the workers,
  // which are destroyed after it, exist.
  ~PreviewRig() {
    halt_.store(true);
    if (feeder_.joinable()) feeder_.join();
    preview.reset();
    EXPECT_TRUE(ended()) << "the preview thread did not end";
  }

  // Whether the count of running previews is back to 0 within the limit.
  static bool ended(std::chrono::milliseconds limit = 30s) {
    // Static because the count belongs to the process, not to one rig: with two previews running
    // at once it would wait for both.
    const auto until = Clock::now() + limit;
    while (models::running_live_previews().load() != 0) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The WAV's samples, offered in 10 ms chunks at `speed` times real time from frame index
  // `first_index`, on a thread of their own; the channel is closed afterwards when `close` is set.
  void feed(const std::vector<float>& samples, std::uint64_t first_index, double speed, bool close) {
    // Assigning to a thread that is still joinable would terminate the program, so a second feed()
    // first waits for the earlier one to finish.
    if (feeder_.joinable()) feeder_.join();
    // The samples pass through a 16-bit WAV file, so the preview hears them quantised. They are
    // read back before the feeder starts, as the folder goes away when this method returns.
    const test::TempDir dir;
    const std::filesystem::path wav = dir / "speech.wav";
    audio::capture_test::write_wav(wav, kRate, 1, audio::capture_test::WavKind::pcm16, samples);
    auto read = test::read_mono_wav(wav);
    ASSERT_TRUE(read) << read.error();
    feeder_ = std::thread([this, audio = std::move(read->samples), first_index, speed, close] {
      const std::size_t chunk = kRate / 100;
      const auto began = Clock::now();
      for (std::size_t at = 0, n = 0; at < audio.size() && !halt_.load(); at += chunk, ++n) {
        // The times are counted from one fixed start, so a late chunk does not delay the following
        // ones. At speed 4.0 chunk n is due after 2.5 * n ms, chunk 10 at 25 ms.
        std::this_thread::sleep_until(began + std::chrono::microseconds(static_cast<long>(10'000.0 * n / speed)));
        const std::size_t end = std::min(audio.size(), at + chunk);
        preview->offer(audio::PreviewChunk{std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                              audio.begin() + static_cast<std::ptrdiff_t>(end)),
                                           first_index + at, kRate});
      }
      // Dropping the function closes the channel. It happens on the feeder thread, so other
      // threads must join the feeder before they touch preview->offer.
      if (close) preview->offer = nullptr;
    });
  }
  void wait_fed() {
    if (feeder_.joinable()) feeder_.join();
  }
  // Stops offering and closes the channel.
  void halt() {
    // The flag goes first, or the join would last until the whole of the audio had been offered.
    // It is not cleared again, so a later feed() on this rig would offer nothing.
    halt_.store(true);
    wait_fed();
    preview->offer = nullptr;
  }

  // Takes events until `done` holds for the previews seen so far (or the thread ended and the
  // channel is empty); false at the deadline.
  bool collect(const std::function<bool(const std::vector<SeenPreview>&)>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // Tested before the next event is taken, so previews gathered by an earlier call count as
      // well.
      if (done && done(previews)) return true;
      auto event = events_->receive_for(5ms);
      if (!event) {
        // An empty `done` means "until the preview thread has ended". With a predicate the end of
        // the thread is not looked at, and a predicate that stays unmet runs to the deadline.
        if (!done && models::running_live_previews().load() == 0) return true;
        continue;
      }
      if (auto* shown = std::get_if<engine_event::Preview>(&*event)) {
        EXPECT_EQ(shown->session, kSession);
        previews.push_back({shown->text, Clock::now()});
      } else if (auto* interim = std::get_if<engine_event::Interim>(&*event)) {
        interims.push_back(interim->text);
      }
    }
    return false;
  }
  // Looks at the newest preview alone, since each one replaces the text before it. The word is
  // copied into the returned function, which outlives the view passed in.
  static std::function<bool(const std::vector<SeenPreview>&)> shown(std::string_view word) {
    return [word = std::string(word)](const std::vector<SeenPreview>& seen) {
      return !seen.empty() && seen.back().text.find(word) != std::string::npos;
    };
  }

  const test::recognition::EventLog& log() const { return *log_; }
  const test::recognition::EventLog& worker_log() const { return *workers_.log; }
  EventChannel::Sender sink() const { return engine_->events; }

  std::shared_ptr<audio::CaptureState> capture = std::make_shared<audio::CaptureState>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<StartedPreview> preview;
  std::vector<SeenPreview> previews;
  std::vector<std::string> interims;

 private:
  std::shared_ptr<test::recognition::EventLog> log_ = std::make_shared<test::recognition::EventLog>();
  test::recognition::TestWorkers workers_;
  std::optional<JobChannel::Receiver> jobs_;
  std::optional<EventChannel::Receiver> events_;
  // Declared after the log, the workers and the receivers, so it is destroyed before them.
  std::unique_ptr<DictationEngine> engine_;
  std::thread feeder_;
  std::atomic<bool> halt_ = false;
};

std::string proc_text(std::uint32_t pid, const char* name) { return test::recognition::proc_file(pid, name); }

// The nice value, field 19 of /proc/<pid>/stat (after the command in parentheses).
int nice_of(std::uint32_t pid) {
  const std::string stat = proc_text(pid, "stat");
  // The command may itself contain spaces or parentheses, so counting begins after the last ')'.
  // Skipping it and the space leaves field 3 as the first word.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Each read overwrites `field`; after the 17 reads for fields 3 to 19 it holds the nice value.
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::stoi(field);
}

// The allowed processors in ascending order, or an empty list when the call fails. A pid of 0
// stands for the calling thread.
std::vector<int> processors_of(std::uint32_t pid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> out;
  if (::sched_getaffinity(static_cast<pid_t>(pid), sizeof mask, &mask) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) out.push_back(cpu);
  }
  return out;
}

TEST(LivePreviewThread, ShowsRunningTextPacedOnALowImpactWorker) {
  ASSERT_EQ(models::running_live_previews().load(), 0u);
  const std::vector<int> own = processors_of(0);
  std::uint32_t worker = 0;
  {
    PreviewRig rig(test::recognition::moonshine_models().path());
    ASSERT_TRUE(rig.preview && rig.preview->handle.thread && rig.preview->offer);
    EXPECT_EQ(models::running_live_previews().load(), 1u);
    ASSERT_TRUE(rig.log().wait_for("preview-ready"));
    const auto ready = rig.log().named("preview-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].model, "moonshine-tiny-streaming");
    EXPECT_EQ(ready[0].session, kSession);
    const auto loaded = rig.worker_log().named("load-complete");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].model, "moonshine-tiny-streaming");
    worker = loaded[0].pid;
    EXPECT_EQ(nice_of(worker), 10);
    // With processors 0 to 7 allowed the worker is expected on 6 and 7. With fewer than three it
    // keeps the whole set.
    if (own.size() >= 3) {
      EXPECT_EQ(processors_of(worker), (std::vector<int>{own[own.size() - 2], own.back()}));
    } else {
      EXPECT_EQ(processors_of(worker), own);
    }
    // Entries in environ end in a NUL; including it makes sure the value is exactly 1 and not
    // merely begins with it.
    EXPECT_NE(proc_text(worker, "environ").find(std::string("MOONSHINE_ORT_SINGLE_THREAD=1") + '\0'),
              std::string::npos);

    // Twenty short words, one every 0.1 s of audio, offered at four times real time: the text
    // changes far more often than a preview may be shown.
    std::vector<float> audio;
    // Tones of 20, 40 and 60 ms in turn, each with 40 ms of silence after it. The twenty words
    // last 1.58 s and are offered within about 0.4 s.
    for (int i = 0; i < 20; ++i) {
      const auto word = speech_like(kRate, {{0.02 * (1 + i % 3), true}, {0.04, false}});
      audio.insert(audio.end(), word.begin(), word.end());
    }
    const auto tail = speech_like(kRate, {{0.8, false}});
    audio.insert(audio.end(), tail.begin(), tail.end());
    rig.feed(audio, 0, 4.0, true);
    ASSERT_TRUE(rig.collect({}));
    // At least three, so that two paced previews remain once the final one is set aside and there
    // is a span to measure.
    ASSERT_GE(rig.previews.size(), 3u);
    for (std::size_t i = 1; i < rig.previews.size(); ++i) {
      EXPECT_NE(rig.previews[i].text, rig.previews[i - 1].text) << "the same text twice, at " << i;
    }
    // The last one follows the end of the capture at once; the others keep 100 ms apart. This
    // thread may take one of them late, so the span they cover is what is measured.
    const std::size_t paced = rig.previews.size() - 1;
    // With five previews, four are paced and the span from the first to the fourth must reach 3 *
    // 100 - 50 = 250 ms. The 50 ms allow for the first one having been taken late.
    const auto span = rig.previews[paced - 1].at - rig.previews[0].at;
    EXPECT_GE(span, (paced - 1) * 100ms - 50ms) << paced << " previews";
    EXPECT_FALSE(rig.previews.back().text.empty());
  }
  EXPECT_EQ(models::running_live_previews().load(), 0u);
  EXPECT_TRUE(test::recognition::process_gone(worker)) << "the preview's worker is let go";
}

TEST(LivePreviewThread, ProgressOfTheMainRecognitionRestartsFromItsPosition) {
  PreviewRig rig(test::recognition::moonshine_models().path());
  ASSERT_TRUE(rig.log().wait_for("preview-ready"));
  const std::vector<float> audio = two_phrases();
  // The first phrase and the pause up to 2.0 s, then the rest once the preview has shown it.
  const std::size_t cut = 2 * kRate;
  rig.feed(std::vector<float>(audio.begin(), audio.begin() + cut), 0, 2.0, false);
  ASSERT_TRUE(rig.collect(PreviewRig::shown("delta")));
  // All of the first part has been offered before the reset is sent, so no chunk from before 2.0 s
  // can come in after it.
  rig.wait_fed();
  const std::size_t before = rig.previews.size();
  // The position is in seconds of audio and matches `cut`, where the next feed goes on. The call
  // is made from this thread in place of the recognition thread, and sends both the interim text
  // and the empty preview.
  send_interim_with_preview_reset(LivePreviewLink{rig.preview->handle.record, rig.sink()}, 2.0, "main text",
                                  rig.sink(), kSession);
  rig.feed(std::vector<float>(audio.begin() + cut, audio.end()), cut, 2.0, true);
  ASSERT_TRUE(rig.collect({}));
  // At least two more: the empty one and one with text of the new stream.
  ASSERT_GT(rig.previews.size(), before + 1);
  std::size_t reset = before;
  while (reset < rig.previews.size() && !rig.previews[reset].text.empty()) ++reset;
  ASSERT_LT(reset, rig.previews.size()) << "the recognition thread's reset is an empty preview";
  for (std::size_t i = reset + 1; i < rig.previews.size(); ++i) {
    SCOPED_TRACE(rig.previews[i].text);
    EXPECT_EQ(rig.previews[i].text.find("foxtrot"), std::string::npos) << "text of the finished stream";
    EXPECT_EQ(rig.previews[i].text.find("delta"), std::string::npos) << "text of the finished stream";
  }
  EXPECT_EQ(rig.previews.back().text, "charlie hotel");
  EXPECT_EQ(rig.interims, std::vector<std::string>{"main text"});
}

// The offered indices stop at 48'000 and go on at 96'000. No reset is sent here, so the gap alone
// must make the preview forget the first phrase.
TEST(LivePreviewThread, AFrameIndexJumpClearsTheBufferAndRestarts) {
  PreviewRig rig(test::recognition::moonshine_models().path());
  ASSERT_TRUE(rig.log().wait_for("preview-ready"));
  const std::vector<float> audio = two_phrases();
  rig.feed(std::vector<float>(audio.begin(), audio.begin() + kRate), 0, 2.0, false);
  ASSERT_TRUE(rig.collect(PreviewRig::shown("delta")));
  rig.wait_fed();
  // The chunks of 1.0 s to 2.0 s never arrive.
  rig.feed(std::vector<float>(audio.begin() + 2 * kRate, audio.end()), 2 * kRate, 2.0, true);
  ASSERT_TRUE(rig.collect({}));
  EXPECT_EQ(rig.previews.back().text, "charlie hotel");
}

TEST(LivePreviewThread, AModelThatCannotLoadGivesOneRecordAndNoPreview) {
  const test::TempDir empty;
  PreviewRig rig(empty.path());
  // The thread is started even though its model cannot load, and the feeder goes on offering
  // whether or not that thread has already ended.
  rig.feed(two_phrases(), 0, 8.0, true);
  ASSERT_TRUE(rig.collect({}));
  rig.wait_fed();
  EXPECT_EQ(rig.log().named("preview-load-failed").size(), 1u);
  EXPECT_TRUE(rig.log().named("preview-ready").empty());
  EXPECT_TRUE(rig.previews.empty());
}

TEST(LivePreviewThread, TheStopMarkOrTheCancelFlagEndsItWithinALoopTurn) {
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel flag" : "stop mark");
    PreviewRig rig(test::recognition::moonshine_models().path());
    ASSERT_TRUE(rig.log().wait_for("preview-ready"));
    // Audio keeps coming in real time while the mark is set.
    std::vector<float> audio;
    // Thirty times 3.08 s is over 92 s of audio at real time, far longer than the limits used
    // below, so the audio cannot run out first.
    for (int i = 0; i < 30; ++i) {
      const auto phrase = two_phrases();
      audio.insert(audio.end(), phrase.begin(), phrase.end());
    }
    // The channel is left open, so its closing cannot be what ends the thread.
    rig.feed(audio, 0, 1.0, false);
    ASSERT_TRUE(rig.collect(PreviewRig::shown("delta")));
    // Noted while the worker runs, to check afterwards that this very process is gone.
    const auto worker = rig.worker_log().named("load-complete").at(0).pid;
    if (by_cancel) {
      rig.cancel->store(true);
    } else {
      rig.preview->handle.record->stop.store(true);
    }
    // Measured while the feeder is still offering; halt() comes after it for that reason.
    EXPECT_TRUE(PreviewRig::ended(5s));
    EXPECT_TRUE(test::recognition::process_gone(worker));
    rig.halt();
  }
}

}  // namespace
}  // namespace vx::dictation
