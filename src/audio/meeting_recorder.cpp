/*
 * Records a meeting into three 16-bit WAV files: a mix, the microphone and the system sound. A
 * recorder thread drains the devices into a MeetingTimeline, where one SourceResampler per source
 * brings the chunks onto a common sample grid counted from the recording's start. place_chunk puts
 * the result into the source's ring, or into a list of late chunks if the mix has already passed
 * that position, and mix_to turns the rings into blocks for three MeetingWavWriters. Failures meet
 * in a shared cell that keeps the first text. A caller launches the recorder, waits for its
 * outcome and then joins the thread.
 */
#include "audio/meeting_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/meeting_wav.hpp"
#include "audio/sample_lanes.hpp"
#include "audio/wav_bytes.hpp"
#include "common/threads.hpp"

namespace vx::audio {

namespace {

using Clock = std::chrono::steady_clock;
using wav_bytes::system_error_text;

// Handed to the first-error cell at its construction, as the text that goes with a poisoned lock.
constexpr std::string_view kFirstErrorPoisoned = "An operation was interrupted. Restart Voxtane before continuing.";
// Taps on each side of an output position, so 48 inputs contribute to one output.
constexpr int kTaps = 24;
// In input samples: an output must lie at least this far before the end of the input, so rounding
// cannot add one exactly at the end.
constexpr double kFreeOffset = 0.0000001;

double seconds_of(CaptureDuration d) { return std::chrono::duration<double>(d).count(); }

// One sample lasts 62,500 ns, so one second gives 1,000,000,000 / 62,500 = 16,000. The division
// rounds down, so a sample counts once its whole duration has passed, and a time before the start
// gives 0.
std::uint64_t samples_at(CaptureDuration since_start) {
  const auto ns = since_start.count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 62'500;
}

// The first sample position at or after `seconds`.
std::uint64_t ceil_position(double seconds) {
  const double p = std::ceil(seconds * kMeetingSampleRate);
  // Written as a negation so that NaN also ends here, as do zero and negative times.
  if (!(p > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, and 1.8e19 lies just below 2^64,
  // so larger values saturate before the cast.
  if (p >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(p);
}

// Every byte at `offset`, once more after a failure; the second failure's text.
Result<> write_twice_at(const platform::File& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // The write names its offset instead of using the file position, so the second attempt puts the
  // same bytes in the same place, even if the first one got part of the way.
  auto written = file.write_all_at(offset, std::as_bytes(bytes));
  if (!written) written = file.write_all_at(offset, std::as_bytes(bytes));
  if (!written) return fail(written.error().text());
  return {};
}

using lanes::conditioned;
using lanes::Doubles2;
using lanes::Floats4;
using lanes::Ints4;
using lanes::load4;

// `to` must have room for input.size() samples. Whole groups of four go through the vector form,
// and the last one to three samples take the scalar line below.
void condition_input(std::span<const float> input, float* to) {
  std::size_t i = 0;
  for (; i + 4 <= input.size(); i += 4) {
    const Floats4 out = conditioned(load4(input.data() + i));
    std::memcpy(to + i, &out, sizeof out);
  }
  // NaN and infinities become silence instead of a clamped peak; one NaN in the ring would
  // otherwise spoil each output whose 48 taps reach it.
  for (; i < input.size(); ++i) to[i] = std::isfinite(input[i]) ? std::clamp(input[i], -1.0f, 1.0f) : 0.0f;
}

// meeting_pcm_sample for a whole block as little-endian bytes, four samples at a time: the
// conditioned sample scaled by 32767 in single precision and rounded half away from zero, from
// its whole part and its remainder, both exact below 2^23.
void pcm_bytes(std::span<const float> samples, std::uint8_t* out) {
  const Floats4 half = {0.5f, 0.5f, 0.5f, 0.5f}, scale = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
  // The low byte goes first. Passing through the unsigned type makes the shift well defined for
  // negative samples: −2 is 0xFFFE and is stored as FE FF.
  const auto put = [&out](std::size_t i, std::int16_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  std::size_t i = 0;
  for (; i + 4 <= samples.size(); i += 4) {
    const Floats4 scaled = conditioned(load4(samples.data() + i)) * scale;
    // Truncation leaves a remainder with the sample's own sign, which the two comparisons below
    // rely on. For 0.5 the scaled value is 16383.5: whole 16383, remainder 0.5, so the result
    // becomes 16384. For −0.5 it becomes −16384 in the same way.
    Ints4 whole = __builtin_convertvector(scaled, Ints4);  // towards zero
    const Floats4 rest = scaled - __builtin_convertvector(whole, Floats4);
    // A true comparison is −1.
    whole -= rest >= half;
    whole += rest <= -half;
    for (int l = 0; l < 4; ++l) put(i + l, static_cast<std::int16_t>(whole[l]));
  }
  for (; i < samples.size(); ++i) put(i, meeting_pcm_sample(samples[i]));
}

}  // namespace

// The match is exact, including case. launch_meeting_recorder turns the empty result into its
// error text.
std::optional<MeetingSource> meeting_source_from_text(std::string_view text) {
  if (text == "microphone") return MeetingSource::microphone;
  if (text == "system") return MeetingSource::system;
  if (text == "both") return MeetingSource::both;
  return std::nullopt;
}

// ---- the writer ------------------------------------------------------------------------------

Result<MeetingWavWriter> MeetingWavWriter::create(const std::filesystem::path& path) {
  // Exclusive creation makes this fail if the path already exists, so an existing recording is not
  // overwritten. The header is written at once, declaring zero samples, so the file is a complete
  // if empty WAV before the first block arrives.
  std::error_code error;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail(fmt::format("Cannot create meeting folder: {}", error.message()));
  }
  platform::OpenOptions options;
  options.write = true;
  options.create_exclusive = true;
  options.mode = 0644;
  auto file = platform::File::open(path, options);
  if (!file) return fail(fmt::format("Cannot create meeting audio {}: {}", path.string(), file.error().text()));
  MeetingWavWriter writer(path, std::move(*file));
  VX_RETURN_IF_ERROR(writer.rewrite_header_retry());
  return writer;
}

// held_ is exchanged for an empty buffer, so the moved-from writer has no samples left to flush
// when it is destroyed.
MeetingWavWriter::MeetingWavWriter(MeetingWavWriter&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      count_(other.count_),
      held_(std::exchange(other.held_, {})),
      held_position_(other.held_position_) {}

// The file held so far is closed first, with its samples flushed and its header rewritten; taking
// over the other's members before that would lose both.
MeetingWavWriter& MeetingWavWriter::operator=(MeetingWavWriter&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    count_ = other.count_;
    held_ = std::exchange(other.held_, {});
    held_position_ = other.held_position_;
  }
  return *this;
}

MeetingWavWriter::~MeetingWavWriter() { close(); }

// The order matters: the flush may raise count_, which the header then declares, and both need the
// file open. Errors are dropped because the destructor and the move assignment have nobody to
// report them to; callers who need them use rewrite_header_retry first.
void MeetingWavWriter::close() {
  if (!file_.is_open()) return;
  (void)flush();
  (void)rewrite_header_once();
  (void)file_.close();
}

// Writes the held block and then empties the hold whether or not the write succeeded, so a failed
// block is not tried again by later calls. After a failure count_ stays as it was, and the header
// does not grow by that block.
Result<> MeetingWavWriter::flush() {
  if (held_.empty()) return {};
  // Taken before held_ is emptied, since it describes the held block.
  const std::uint64_t end = held_end();
  auto written = write_twice_at(file_, held_, kMeetingWavHeaderBytes + 2 * held_position_);
  // A block larger than the hold (late audio, a final mix) does not keep its memory.
  if (held_.capacity() > 2 * kWriterBufferSamples) {
    held_ = {};
  } else {
    held_.clear();
  }
  if (!written) return fail(fmt::format("Cannot write meeting audio {}: {}", path_.string(), written.error()));
  // Late blocks rewrite positions below the current end, so the count may only grow: with 5,000
  // samples counted, a block ending at 1,200 leaves it at 5,000.
  count_ = std::max(count_, end);
  return {};
}

// Makes the header declare count_ samples, which covers what has been flushed but not what is
// still held.
Result<> MeetingWavWriter::rewrite_header_once() {
  if (!file_.is_open()) return fail(system_error_text(EBADF));
  auto header = meeting_wav_header(count_, kMeetingSampleRate);
  if (!header) return fail(header.error());
  if (auto written = file_.write_all_at(0, std::as_bytes(std::span(*header))); !written) {
    return fail(written.error().text());
  }
  // Whatever appends next lands behind the declared samples.
  (void)file_.seek(kMeetingWavHeaderBytes + 2 * count_);
  return {};
}

// Tries the header twice. A failed flush does not prevent the header from being written, so what
// did reach the file stays readable, and the flush's error takes precedence over the header's.
Result<> MeetingWavWriter::rewrite_header_retry() {
  // The samples first: a header must never declare more than the file holds.
  Result<> flushed = flush();
  if (rewrite_header_once()) return flushed;
  auto again = rewrite_header_once();
  if (!again && flushed) return fail(fmt::format("Cannot finalize meeting audio {}: {}", path_.string(), again.error()));
  return flushed;
}

// Held samples are discarded, not flushed, and count_ is zeroed before the header is built from
// it. Cutting and rewriting are retried together, so a header failure repeats the cut too, which
// changes nothing the second time. The last error is the one reported.
Result<> MeetingWavWriter::truncate_to_header() {
  held_.clear();
  count_ = 0;
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto cut = file_.truncate(kMeetingWavHeaderBytes); !cut) {
      last = cut.error().text();
      continue;
    }
    auto header = rewrite_header_once();
    if (header) return {};
    last = header.error();
  }
  return fail(fmt::format("Cannot finalize empty meeting audio: {}", last));
}

// Gathers consecutive blocks and writes them in one go once 2 * kWriterBufferSamples bytes are
// held. If 800 samples are held from position 1,000, a block at 1,800 joins them, while one at 500
// flushes them first and starts a new hold. An error returned here may therefore belong to an
// earlier block.
Result<> MeetingWavWriter::write_block(std::uint64_t position, std::span<const float> samples) {
  const std::uint64_t n = samples.size();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The first comparison keeps position + n from wrapping before the second one uses it. The
  // second ensures that the byte offset, two bytes a sample plus the header, still fits in 64
  // bits.
  if (position > kMax - n || (position + n) > (kMax - kMeetingWavHeaderBytes) / 2) {
    return fail("Recording size exceeds the supported 64-bit file range.");
  }
  if (n == 0) return {};
  // Only a block that continues the held ones joins them, so that the file sees the writes in
  // the order they were made.
  Result<> first;
  if (!held_.empty() && position != held_end()) first = flush();
  // Also true right after the flush above, which empties the hold even when it fails, so the new
  // block is kept in either case.
  if (held_.empty()) {
    held_.reserve(2 * kWriterBufferSamples);
    held_position_ = position;
  }
  const std::size_t at = held_.size();
  held_.resize(at + 2 * n);
  pcm_bytes(samples, held_.data() + at);
  if (held_.size() >= 2 * kWriterBufferSamples) {
    // The error of the earlier flush wins if both fail.
    if (auto flushed = flush(); !flushed && first) first = std::move(flushed);
  }
  return first;
}

// Reads `count` samples from `position`, trying twice. The range must already be written in full:
// a file that ends sooner is an error, not a short result.
Result<std::vector<float>> MeetingWavWriter::read_block(std::uint64_t position, std::size_t count) {
  // What is read back may still be held.
  VX_RETURN_IF_ERROR(flush());
  std::vector<std::uint8_t> bytes(2 * count);
  const std::uint64_t offset = kMeetingWavHeaderBytes + 2 * position;
  auto got = file_.read_exact_at(offset, std::as_writable_bytes(std::span(bytes)));
  if (!got) got = file_.read_exact_at(offset, std::as_writable_bytes(std::span(bytes)));
  // ENODATA is reported with the text for an input/output error.
  if (!got) return fail(fmt::format("Cannot read saved meeting audio: {}", got.error().code == ENODATA ? system_error_text(EIO) : got.error().text()));
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The bytes are joined as unsigned and then reinterpreted, so 0xFFFE comes back as −2.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    // The same factor as in pcm_bytes, so a sample read back and written again gives the same
    // 16-bit value.
    out[i] = static_cast<float>(v) / 32767.0f;
  }
  return out;
}

// ---- the resampler ---------------------------------------------------------------------------

namespace detail {
// The interpolator's weights at kPhases + 1 evenly spaced fractional positions, kTapCount taps
// each, with each row's sum; between two rows the weights are interpolated linearly, which stays
// far below the 16-bit resolution of the files.
struct SincPhaseTable {
  // Row 512 stands for a fraction of 1.0. It exists so that row p + 1 can be read for the last
  // phase, p = 511.
  static constexpr int kPhases = 512;
  static constexpr int kTapCount = 2 * kTaps;
  std::vector<float> weights;  // row p holds tap j for the fractional position p / kPhases
  // Used to divide each output by the weight it really received, so that a constant input keeps
  // its value at each phase.
  std::vector<double> sums;
};
}  // namespace detail

namespace {

// A sinc low-pass under a Blackman window, for an input `d` samples away. `cutoff` is a share of
// half the input rate. The window is 0.42 + 0.5 + 0.08 = 1 in the middle and 0.42 − 0.5 + 0.08 = 0
// at 24 samples, so the weights fade out where the taps end.
double sinc_weight(double d, double cutoff) {
  if (!(std::fabs(d) < kTaps)) return 0.0;
  const double pd = std::numbers::pi * d;
  // At the centre the quotient would be 0 / 0; its limit there is the cutoff itself.
  const double sinc = std::fabs(pd) < 1e-12 ? cutoff : std::sin(cutoff * pd) / pd;
  const double window = 0.42 + 0.5 * std::cos(pd / kTaps) + 0.08 * std::cos(2.0 * pd / kTaps);
  return sinc * window;
}

// Built once per input rate: a stream starts again after every outage or discontinuity.
std::shared_ptr<const detail::SincPhaseTable> sinc_phase_table(std::uint32_t rate) {
  using detail::SincPhaseTable;
  // Guards the list below, and is held during the build as well, so two streams of the same rate
  // do not build the table twice.
  static std::mutex mutex;
  static std::vector<std::pair<std::uint32_t, std::shared_ptr<const SincPhaseTable>>> built;
  std::lock_guard lock(mutex);
  for (const auto& [r, table] : built) {
    if (r == rate) return table;
  }
  auto table = std::make_shared<SincPhaseTable>();
  // The pass band ends below half of the lower of the two rates, which keeps aliases out when the
  // rate goes down. Input at 48,000 Hz gives 0.94 × 16,000 / 48,000 ≈ 0.313; input at 16,000 Hz or
  // less gives 0.94.
  const double cutoff = 0.94 * std::min(1.0, static_cast<double>(kMeetingSampleRate) / rate);
  table->weights.resize(static_cast<std::size_t>(SincPhaseTable::kPhases + 1) * SincPhaseTable::kTapCount);
  table->sums.resize(SincPhaseTable::kPhases + 1);
  for (int p = 0; p <= SincPhaseTable::kPhases; ++p) {
    const double phase = static_cast<double>(p) / SincPhaseTable::kPhases;
    double sum = 0.0;
    for (int j = 0; j < SincPhaseTable::kTapCount; ++j) {
      // Tap j reads input f − 23 + j for an output at f + phase.
      const double weight = sinc_weight(phase + (kTaps - 1) - j, cutoff);
      // The sum is made from the rounded weights, the ones actually applied, so the later division
      // matches them.
      const auto stored = static_cast<float>(weight);
      table->weights[static_cast<std::size_t>(p) * SincPhaseTable::kTapCount + j] = stored;
      sum += stored;
    }
    table->sums[p] = sum;
  }
  // Bounds the cache at 16 rates by dropping the oldest entry. A stream still using that table
  // keeps it alive through its own shared pointer.
  if (built.size() >= 16) built.erase(built.begin());
  built.emplace_back(rate, table);
  return table;
}

}  // namespace

// `start_offset` is the time of the stream's first input in seconds from the recording's start.
// Outputs lie on the meeting's own sample grid, not on the stream's, so streams of different rates
// and starts can be mixed position by position.
SourceResampler::SourceResampler(std::uint32_t rate, double start_offset)
    : rate_(rate), start_offset_(start_offset), table_(sinc_phase_table(rate)), output_index_(0) {
  // The first output at or just after the stream's start.
  const double p = std::ceil(start_offset * kMeetingSampleRate - 0.000001);
  // A start at 1.0 s gives output 16,000 and one at 1.00001 s gives 16,001. The small subtraction
  // above keeps rounding noise just over a whole number from skipping an output. A stream that
  // began before the recording starts at position 0.
  output_index_ = p > 0 ? static_cast<std::uint64_t>(p) : 0;
}

namespace {

// The sums of `in` times row `a` and times row `b`: eight running single-precision sums a row,
// sum l taking taps l, l + 8, …, l + 40, then added up in double precision from sum 0 to sum 7.
// Eight sums, so that the additions need not wait on one another; 48 products in single
// precision stay far below the files' 16-bit resolution.
Doubles2 row_sums(const float* in, const float* a, const float* b) {
  constexpr int kTapCount = detail::SincPhaseTable::kTapCount;
  // The loop takes eight taps a step, so another count would read past the rows' end.
  static_assert(kTapCount % 8 == 0);
  Floats4 a_low{}, a_high{}, b_low{}, b_high{};
#pragma GCC unroll 8
  for (int j = 0; j < kTapCount; j += 8) {
    const Floats4 in_low = load4(in + j), in_high = load4(in + j + 4);
    a_low += in_low * load4(a + j);
    a_high += in_high * load4(a + j + 4);
    b_low += in_low * load4(b + j);
    b_high += in_high * load4(b + j + 4);
  }
  // Sum l of both rows side by side, widened two lanes at a time.
  const auto add_lanes = [](Doubles2 sums, Floats4 a_lanes, Floats4 b_lanes) {
    const Floats4 first = __builtin_shufflevector(a_lanes, b_lanes, 0, 4, 1, 5);
    const Floats4 second = __builtin_shufflevector(a_lanes, b_lanes, 2, 6, 3, 7);
    sums += __builtin_convertvector(__builtin_shufflevector(first, first, 0, 1), Doubles2);
    sums += __builtin_convertvector(__builtin_shufflevector(first, first, 2, 3), Doubles2);
    sums += __builtin_convertvector(__builtin_shufflevector(second, second, 0, 1), Doubles2);
    sums += __builtin_convertvector(__builtin_shufflevector(second, second, 2, 3), Doubles2);
    return sums;
  };
  // Lane 0 of the result belongs to row `a` and lane 1 to row `b`. The low sums go before the high
  // ones to keep the order from sum 0 to sum 7; batch_row_sums_wide adds in the same order, and
  // floating-point results depend on it.
  return add_lanes(add_lanes(Doubles2{0.0, 0.0}, a_low, b_low), a_high, b_high);
}

// One output's place in a batch: where it reads and with which phase, then its two row sums.
struct PlannedOutput {
  const float* in;  // none near the ends of the stream, where the sums are made at once
  // The output uses rows p and p + 1 of the phase table, with p from 0 to 511.
  int p;
  // How far the output lies from row p towards row p + 1, as a fraction.
  double t;
  double sum_a, sum_b;
};

// Fills in the two sums for entries with an input pointer; the others already carry theirs from
// the planning pass.
void batch_row_sums(PlannedOutput* plan, int n, const float* weights) {
  constexpr int kTapCount = detail::SincPhaseTable::kTapCount;
  for (int i = 0; i < n; ++i) {
    PlannedOutput& planned = plan[i];
    if (planned.in == nullptr) continue;
    // Rows are stored one after another, so row p + 1 starts kTapCount weights further on.
    const float* a = weights + static_cast<std::ptrdiff_t>(planned.p) * kTapCount;
    const Doubles2 sums = row_sums(planned.in, a, a + kTapCount);
    planned.sum_a = sums[0];
    planned.sum_b = sums[1];
  }
}

// The same sums with eight lanes to a register, where the processor has them: lane l is sum l,
// added in the same order, and without fused multiply-adds, so the bits are those of the above.
using Floats8 = float __attribute__((vector_size(32)));
using Doubles4 = double __attribute__((vector_size(32)));

__attribute__((target("avx2,no-fma"), always_inline)) inline Floats8 load8(const float* from) {
  Floats8 v;
  // A copy, because the ring pointer can start at any sample and need not be aligned to 32 bytes.
  std::memcpy(&v, from, sizeof v);
  return v;
}

__attribute__((target("avx2,no-fma"))) void batch_row_sums_wide(PlannedOutput* plan, int n, const float* weights) {
  constexpr int kTapCount = detail::SincPhaseTable::kTapCount;
  for (int i = 0; i < n; ++i) {
    PlannedOutput& planned = plan[i];
    if (planned.in == nullptr) continue;
    const float* in = planned.in;
    const float* a = weights + static_cast<std::ptrdiff_t>(planned.p) * kTapCount;
    const float* b = a + kTapCount;
    Floats8 a_sums{}, b_sums{};
#pragma GCC unroll 6
    for (int j = 0; j < kTapCount; j += 8) {
      const Floats8 samples = load8(in + j);
      a_sums += samples * load8(a + j);
      b_sums += samples * load8(b + j);
    }
    // Sum l of both rows side by side, widened four lanes at a time and added two by two.
    const Floats8 low = __builtin_shufflevector(a_sums, b_sums, 0, 8, 1, 9, 2, 10, 3, 11);
    const Floats8 high = __builtin_shufflevector(a_sums, b_sums, 4, 12, 5, 13, 6, 14, 7, 15);
    Doubles2 sums{0.0, 0.0};
    for (const Floats8 pairs : {low, high}) {
      // `pairs` alternates between the rows: a0 b0 a1 b1 in its first half. Each two-lane addition
      // below thus adds one sum of row a in lane 0 and one of row b in lane 1.
      const Doubles4 first = __builtin_convertvector(__builtin_shufflevector(pairs, pairs, 0, 1, 2, 3), Doubles4);
      const Doubles4 second = __builtin_convertvector(__builtin_shufflevector(pairs, pairs, 4, 5, 6, 7), Doubles4);
      sums += __builtin_shufflevector(first, first, 0, 1);
      sums += __builtin_shufflevector(first, first, 2, 3);
      sums += __builtin_shufflevector(second, second, 0, 1);
      sums += __builtin_shufflevector(second, second, 2, 3);
    }
    planned.sum_a = sums[0];
    planned.sum_b = sums[1];
  }
}

using BatchRowSums = void (*)(PlannedOutput*, int, const float*);
// Chosen once, at start-up, and called through this pointer by resample. The wide form must not
// run on a processor without AVX2.
const BatchRowSums kBatchRowSums = __builtin_cpu_supports("avx2") ? batch_row_sums_wide : batch_row_sums;

}  // namespace

__attribute__((target_clones("avx2", "default"))) SourceResampler::Output SourceResampler::resample(
    std::span<const float> input, bool final) {
  using detail::SincPhaseTable;
  // The input is conditioned and appended to the ring, then outputs are produced as long as their
  // taps are available. Without `final`, outputs that need input still to come wait for a later
  // call. With it, the remaining ones are made by repeating the last input, after which the stream
  // is meant to be dropped.
  const std::size_t held = ring_.size();
  ring_.resize(held + input.size());
  condition_input(input, ring_.data() + held);
  input_count_ += input.size();
  Output out;
  // Recorded before the loop advances the index: this is the place of the first returned sample on
  // the meeting's grid.
  out.position = output_index_;
  // With no input at all there would be no last sample to repeat, and input_count_ - 1 below would
  // wrap.
  if (input_count_ == 0) return out;

  const double r = rate_;
  const double count = static_cast<double>(input_count_);
  const auto last = static_cast<std::int64_t>(input_count_ - 1);
  // ring_[0] is input number ring_base_ of the stream, so input k is found at ring_[k - base].
  const auto base = static_cast<std::int64_t>(ring_base_);
  const std::int64_t low = std::max<std::int64_t>(0, base);
  // Valid until the ring is next resized or erased, which is why the trimming comes after the last
  // batch.
  const float* const samples = ring_.data();
  const float* const weights = table_->weights.data();
  const double* const row_weights = table_->sums.data();
  constexpr int kTapCount = SincPhaseTable::kTapCount;

  // The input position that output output_index_ falls on. At 48,000 Hz with a start at 0.5 s,
  // output 8,001 is at 0.5000625 s and falls on input 3.0.
  double x = r * (static_cast<double>(output_index_) / kMeetingSampleRate - start_offset_);
  // An estimate for the reservation; the loop's own tests decide how many outputs there are.
  const double expected = (count - x) * (kMeetingSampleRate / r);
  if (expected > 0) out.samples.reserve(static_cast<std::size_t>(expected) + 1);
  // A batch of outputs at a time: first where each one reads and with which phase, then their
  // sums, then the outputs themselves. Each output is computed exactly as it would be alone; in
  // separate passes the steps of neighbouring outputs overlap instead of waiting on one another.
  constexpr int kBatch = 32;
  std::array<PlannedOutput, kBatch> plan;
  for (bool more = true; more;) {
    int n = 0;
    for (; n < kBatch; ++n) {
      if (!(x < count - kFreeOffset)) {
        more = false;
        break;
      }
      const double fl = std::floor(x);
      const auto f = static_cast<std::int64_t>(fl);
      // The last tap reads input f + 24. An output at f = 100 therefore needs input 124, which
      // means at least 125 inputs must have arrived.
      if (!final && f + kTaps >= static_cast<std::int64_t>(input_count_)) {
        more = false;
        break;
      }
      const double position = (x - fl) * SincPhaseTable::kPhases;
      PlannedOutput& next = plan[n];
      // Position 3.3 gives 0.3 × 512 = 153.6, so row 153 and t = 0.6. The limit matters when x
      // lies a hair below a whole number and the fraction rounds to 1.0: the row would be 512,
      // which has no successor, so 511 with t = 1 is used.
      next.p = std::min(static_cast<int>(position), SincPhaseTable::kPhases - 1);
      next.t = position - next.p;
      const std::int64_t first = f - (kTaps - 1);
      // All 48 inputs are in the ring, so the batch pass can read them straight through a pointer.
      if (first >= low && first + kTapCount - 1 <= last) {
        next.in = samples + (first - base);
      } else {
        // Near the ends of the stream the first or last input stands in for the missing ones.
        next.in = nullptr;
        const float* a = weights + static_cast<std::ptrdiff_t>(next.p) * kTapCount;
        const float* b = a + kTapCount;
        double sum_a = 0.0, sum_b = 0.0;
        for (int j = 0; j < kTapCount; ++j) {
          // With 10 inputs in a final call, taps that would read inputs 10 and up all read input
          // 9; those before the first input read input `low`.
          const std::int64_t at = std::clamp<std::int64_t>(first + j, low, last);
          const double v = samples[static_cast<std::size_t>(at - base)];
          sum_a += v * a[j];
          sum_b += v * b[j];
        }
        next.sum_a = sum_a;
        next.sum_b = sum_b;
      }
      ++output_index_;
      // Computed afresh from the index instead of adding a step, so rounding errors do not build
      // up over a long recording.
      x = r * (static_cast<double>(output_index_) / kMeetingSampleRate - start_offset_);
    }
    // After an early stop this handles the n outputs planned so far, which may be none.
    kBatchRowSums(plan.data(), n, weights);
    for (int i = 0; i < n; ++i) {
      const PlannedOutput& planned = plan[i];
      const double t = planned.t;
      // Interpolating the two finished sums gives the same as interpolating the 48 weights first,
      // at far less cost. The weight is interpolated with the same t, so the division matches.
      const double sum = planned.sum_a + t * (planned.sum_b - planned.sum_a);
      const double weight = row_weights[planned.p] + t * (row_weights[planned.p + 1] - row_weights[planned.p]);
      out.samples.push_back(std::fabs(weight) <= 1e-12 ? 0.0f : static_cast<float>(sum / weight));
    }
  }
  // Keep 24 input samples of history before the current position, and always the newest input.
  // Input d of the ring goes while it lies before keep_from; that holds for a first run of the
  // ring, found from an estimate and checked at its edge.
  const double keep_from = std::floor(x) - kTaps;
  // The second condition keeps the newest input even if the next output lies beyond it, so the
  // ring is not empty once input has arrived.
  const auto goes = [&](std::uint64_t d) {
    return static_cast<double>(ring_base_ + d) < keep_from && ring_base_ + d + 1 < input_count_;
  };
  std::uint64_t drop = 0;
  // A negative value has no unsigned counterpart, and near the start nothing needs dropping.
  if (keep_from > 0) {
    const std::uint64_t to = keep_from >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(keep_from);
    drop = std::min<std::uint64_t>(ring_.size(), to > ring_base_ ? to - ring_base_ : 0);
  }
  while (drop > 0 && !goes(drop - 1)) --drop;
  while (drop < ring_.size() && goes(drop)) ++drop;
  // Data and base must move together, or ring_[k - base] would name another input.
  ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(drop));
  ring_base_ += drop;
  return out;
}

// ---- placement, mixing and writing -----------------------------------------------------------

Result<> place_chunk(SourceTimeline& timeline, std::uint64_t position, std::span<const float> samples,
                     std::uint64_t mix_position) {
  // Splits a chunk at the mix position. With the mix at 1,000, a chunk of 300 samples at 900 gives
  // a late chunk of 100 at position 900, and the other 200 go to the front of the ring. The checks
  // come before any change, so a refused chunk leaves the timeline as it was.
  const std::uint64_t n = samples.size();
  if (n == 0) return {};
  // Chunks of a source must come in rising order without overlap; gaps are allowed.
  if (position < timeline.end_position) {
    return fail("Audio device buffers overlapped on the meeting timeline; partial files are preserved.");
  }
  const std::uint64_t late = position < mix_position ? std::min(n, mix_position - position) : 0;
  if (late > 0 && timeline.late_samples + late > kTimelineRingLimit) {
    return fail("Late audio exceeded the six-second timing buffer.");
  }
  // late < n means the chunk ends after the mix position, so the subtraction cannot wrap.
  if (late < n && position + n - mix_position > kTimelineRingLimit) {
    return fail("Meeting audio exceeded the six-second timing buffer; partial files are preserved.");
  }
  if (late > 0) {
    timeline.late.push_back(LateChunk{position, std::vector<float>(samples.begin(), samples.begin() + late)});
    timeline.late_samples += late;
  }
  if (late < n) {
    const auto needed = static_cast<std::size_t>(position + n - mix_position);
    // The new part is zeros, so a gap between this chunk and the one before plays as silence.
    if (timeline.ring.size() < needed) timeline.ring.resize(needed, 0.0f);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(late), samples.end(),
              timeline.ring.begin() + static_cast<std::ptrdiff_t>(position + late - mix_position));
  }
  timeline.end_position = position + n;
  return {};
}

// The root mean square of the samples, from 0 to 1: 0.5 and −0.5 give 0.5, and an empty block
// gives 0. Samples are conditioned as they are for the files, so one NaN cannot spoil the level.
float block_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (const float s : samples) {
    const double v = std::isfinite(s) ? std::clamp(static_cast<double>(s), -1.0, 1.0) : 0.0;
    sum += v * v;
  }
  return static_cast<float>(std::min(1.0, std::sqrt(sum / static_cast<double>(samples.size()))));
}

// Later errors are ignored, since they often follow from the first. The text is stored even if the
// lock was poisoned.
void record_first_error(Guarded<std::optional<std::string>>& cell, const std::string& text) {
  auto guard = cell.lock_even_if_poisoned();
  if (!*guard) *guard = text;
}

// An empty result means that no error is stored or that the lock was refused.
std::optional<std::string> read_first_error(Guarded<std::optional<std::string>>& cell) {
  auto guard = cell.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

// A shared cell passed as null is replaced by a private one, so the methods can use all three
// without checking.
MeetingTimeline::MeetingTimeline(MeetingWavWriter mix, MeetingWavWriter microphone, MeetingWavWriter system,
                                 MeetingSource kind, CaptureInstant start, std::shared_ptr<SourceLevels> source_levels,
                                 std::shared_ptr<std::atomic<float>> mix_level,
                                 std::shared_ptr<Guarded<std::optional<std::string>>> first_error)
    : mix_file_(std::move(mix)),
      mic_file_(std::move(microphone)),
      sys_file_(std::move(system)),
      kind_(kind),
      start_(start),
      source_levels_(source_levels ? std::move(source_levels) : std::make_shared<SourceLevels>()),
      mix_level_(mix_level ? std::move(mix_level) : std::make_shared<std::atomic<float>>(0.0f)),
      first_error_(first_error ? std::move(first_error)
                               : std::make_shared<Guarded<std::optional<std::string>>>(
                                     std::string(kFirstErrorPoisoned))) {}

void MeetingTimeline::record_error(const std::string& text) { record_first_error(*first_error_, text); }

float MeetingTimeline::mix_sample(float mic, float sys) const {
  switch (kind_) {
    case MeetingSource::microphone:
      return mic;
    case MeetingSource::system:
      return sys;
    case MeetingSource::both:
      break;
  }
  // Speech from the microphone is usually quieter than the far end; the soft clip keeps peaks.
  const float y = 1.65f * mic + 0.55f * sys;
  // The result stays inside ±1 for finite input. With 0.5 from the microphone and 0.2 from the
  // system, y = 0.825 + 0.11 = 0.935 and the output is 0.935 / 1.935 ≈ 0.483.
  return y / (std::fabs(y) + 1.0f);
}

// Decides whether a chunk continues the source's stream or begins a new one, then resamples it and
// places the result. The chunk's timestamp is compared with the time at which the stream's input
// ends so far.
Result<> MeetingTimeline::place(IssueSource which, const CaptureAudio& audio, bool new_stream) {
  SourceTimeline& timeline = timeline_of(which);
  const double u = seconds_of(audio.start);
  const double r = audio.sample_rate;
  const double n = static_cast<double>(audio.samples.size());
  bool fresh = new_stream || !timeline.stream || timeline.stream->rate() != audio.sample_rate;
  if (!fresh) {
    const double w = timeline.stream->input_end();
    // Within 20 ms either way the chunk counts as continuous. A 20 ms chunk that comes 4 ms late
    // moves the stream by 0.02 × 0.004 = 0.00008 s; at 10 ms late the 0.0002 s are cut to 0.0001,
    // so the correction stays small.
    if (std::fabs(u - w) <= 0.02) {
      // Slow drift between the device clock and ours: follow it a little with every chunk.
      timeline.stream->nudge(std::clamp(std::min(n / r, 0.1) * (u - w), -0.0001, 0.0001));
    } else if (u < w - 0.02) {
      return fail("An audio device timestamp moved backwards; this meeting is incomplete.");
    } else {
      // More than 20 ms of input is missing: a new stream begins at the chunk's own time, and the
      // gap stays silent.
      fresh = true;
    }
  }
  if (fresh) {
    // The old stream's tail must be placed before the new stream's output, because place_chunk
    // refuses positions that go back.
    if (timeline.stream) VX_RETURN_IF_ERROR(finish_stream(which));
    timeline.stream.emplace(audio.sample_rate, u);
  }
  auto produced = timeline.stream->resample(audio.samples, false);
  return place_chunk(timeline, produced.position, produced.samples, mix_position_);
}

// Drops the stream without producing its tail; finish_stream is the one that keeps the outputs
// still waiting for input.
void MeetingTimeline::reset_stream(IssueSource which) { timeline_of(which).stream.reset(); }

void MeetingTimeline::apply_late_audio() {
  if (auto applied = apply_late_chunks(); !applied) record_error(applied.error());
}

// Produces the outputs held back for want of later input and ends the stream. The stream is
// dropped before the placement, so it is gone even if that fails, and a second call does nothing.
Result<> MeetingTimeline::finish_stream(IssueSource which) {
  SourceTimeline& timeline = timeline_of(which);
  if (!timeline.stream) return {};
  auto produced = timeline.stream->resample({}, true);
  timeline.stream.reset();
  return place_chunk(timeline, produced.position, produced.samples, mix_position_);
}

// Late chunks lie before the mix position, where mix_to has already written all three files. Each
// one replaces its part of the source file, and the mix there is computed again from it and the
// other source's saved samples. The microphone goes first; if both sources are late at one place,
// the system's pass reads back the new microphone samples and the mix ends up with both.
Result<> MeetingTimeline::apply_late_chunks() {
  Result<> first;
  const auto keep = [&first](const Result<>& result) {
    if (!result && first) first = result;
  };
  for (const IssueSource which : {IssueSource::microphone, IssueSource::system}) {
    SourceTimeline& timeline = timeline_of(which);
    const IssueSource other = which == IssueSource::microphone ? IssueSource::system : IssueSource::microphone;
    for (const LateChunk& chunk : timeline.late) {
      auto saved = writer_of(other).read_block(chunk.position, chunk.samples.size());
      keep(writer_of(which).write_block(chunk.position, chunk.samples));
      // Without the other source's samples the mix keeps what it had, but the chunk has already
      // gone to its own file.
      if (!saved) {
        keep(fail(saved.error()));
        continue;
      }
      std::vector<float> mixed(chunk.samples.size());
      for (std::size_t i = 0; i < mixed.size(); ++i) {
        // mix_sample weighs its two arguments differently, so the microphone has to come first
        // whichever source was late.
        mixed[i] = which == IssueSource::microphone ? mix_sample(chunk.samples[i], (*saved)[i])
                                                     : mix_sample((*saved)[i], chunk.samples[i]);
      }
      keep(mix_file_.write_block(chunk.position, mixed));
    }
    // The chunks are dropped even after an error, which also frees their share of the late limit
    // in place_chunk.
    timeline.late.clear();
    timeline.late_samples = 0;
  }
  return first;
}

// Mixes from the current position up to `target` and writes all three files. A running recorder
// gets whole blocks of kMixBlockSamples and stops at the first error; the final call also mixes
// the shorter remainder and carries on after errors, to save as much as possible. The first error
// is returned in both cases.
Result<> MeetingTimeline::mix_to(std::uint64_t target, bool final) {
  Result<> first;
  // Returns whether to go on, after noting the first error.
  const auto step = [&first, final](Result<> result) -> bool {
    if (result) return true;
    if (first) first = std::move(result);
    return final;
  };
  for (const IssueSource which : {IssueSource::microphone, IssueSource::system}) {
    SourceTimeline& timeline = timeline_of(which);
    // The mix is about to pass the end of this stream's input, so its waiting outputs are placed
    // now; afterwards they would count as late.
    if (timeline.stream && target >= ceil_position(timeline.stream->input_end())) {
      if (!step(finish_stream(which))) return first;
    }
  }
  if (!step(apply_late_chunks())) return first;

  std::vector<float>& mic = mic_block_;
  std::vector<float>& sys = sys_block_;
  std::vector<float>& mixed = mixed_block_;
  bool mixed_a_block = false;
  while (mix_position_ < target) {
    const std::uint64_t left = target - mix_position_;
    if (!final && left < kMixBlockSamples) break;
    const auto b = static_cast<std::size_t>(std::min(left, kMixBlockSamples));
    for (auto [timeline, block] : {std::pair{&mic_, &mic}, std::pair{&sys_, &sys}}) {
      // Starts as silence, so a source with too few samples, or one that is not recorded, still
      // fills its file in step with the others.
      block->assign(b, 0.0f);
      const std::size_t have = std::min(b, timeline->ring.size());
      std::copy_n(timeline->ring.begin(), have, block->begin());
      // ring[0] always stands for mix_position_, so what is removed here must match the advance by
      // b below; a ring that runs short is simply empty.
      timeline->ring.erase(timeline->ring.begin(), timeline->ring.begin() + static_cast<std::ptrdiff_t>(have));
    }
    mixed.resize(b);
    for (std::size_t i = 0; i < b; ++i) mixed[i] = mix_sample(mic[i], sys[i]);
    mixed_a_block = true;
    // All three writes are attempted even if one fails, so the files stay aligned as far as
    // possible.
    Result<> block = mix_file_.write_block(mix_position_, mixed);
    if (auto r = mic_file_.write_block(mix_position_, mic); !r && block) block = r;
    if (auto r = sys_file_.write_block(mix_position_, sys); !r && block) block = r;
    // Advances after a failed write too, since the samples have already left the rings.
    mix_position_ += b;
    if (!step(block)) break;
  }
  // Only the last block's levels outlast this call; the buffers still hold it.
  if (mixed_a_block) {
    source_levels_->microphone.store(block_level(mic));
    source_levels_->system.store(block_level(sys));
    mix_level_->store(block_level(mixed));
  }
  return first;
}

// One file's failure does not keep the others from being refreshed; the first error is returned.
Result<> MeetingTimeline::refresh_headers() {
  Result<> first = mix_file_.rewrite_header_retry();
  if (auto r = mic_file_.rewrite_header_retry(); !r && first) first = r;
  if (auto r = sys_file_.rewrite_header_retry(); !r && first) first = r;
  return first;
}

Result<> MeetingTimeline::empty_files() {
  Result<> first = mix_file_.truncate_to_header();
  if (auto r = mic_file_.truncate_to_header(); !r && first) first = r;
  if (auto r = sys_file_.truncate_to_header(); !r && first) first = r;
  return first;
}

void MeetingTimeline::close_files() {
  mix_file_.close();
  mic_file_.close();
  sys_file_.close();
}

// ---- the recorder thread ---------------------------------------------------------------------

namespace {

// What the recorder thread owns or shares with the handle. Destroying it closes both channels and
// any writers not yet moved out, which is how the receivers learn of a thread that ended early.
struct RecorderInputs {
  OneShot<bool>::Sender ready;
  OneShot<RecorderOutcome>::Sender result;
  std::optional<MeetingWavWriter> mix, microphone, system;
  std::optional<std::string> microphone_id;
  MeetingSource kind = MeetingSource::both;
  std::shared_ptr<RecorderStop> stop;
  std::shared_ptr<Guarded<std::optional<std::string>>> first_error;
  std::shared_ptr<std::atomic<float>> mix_level;
  std::shared_ptr<SourceLevels> source_levels;
  std::shared_ptr<RecorderStatus> status;
  std::shared_ptr<void> token;
  SourceOpener opener;
};

// Runs on the recorder thread from start to finish: the recording loop, the stop drain, the final
// mix, the reports and then the outcome. An error in the loop ends the recording but not this
// function, so the files are still completed.
void run_meeting_recorder(RecorderInputs& in) {
  // Time zero for both sources and for the sample positions in the files.
  const CaptureInstant start = Clock::now();
  MeetingTimeline timeline(std::move(*in.mix), std::move(*in.microphone), std::move(*in.system), in.kind, start,
                           in.source_levels, in.mix_level, in.first_error);
  IssueLog log;
  // Both sources exist whatever the kind. The one that the kind leaves out is switched off by the
  // second argument, and its file receives silence.
  SupervisedSource mic(IssueSource::microphone, in.kind != MeetingSource::system, in.microphone_id, start, in.status,
                       log, in.opener);
  SupervisedSource sys(IssueSource::system, in.kind != MeetingSource::microphone, std::nullopt, start, in.status, log,
                       in.opener);
  SupervisedSource* const sources[] = {&mic, &sys};
  const auto to_cell = [&](const Result<>& result) {
    if (!result) record_first_error(*in.first_error, result.error());
  };

  // Ready before any device opens, so a slow device never delays the start.
  in.ready.send(true);

  auto last_refresh = Clock::now();
  while (!in.stop->requested()) {
    if (read_first_error(*in.first_error)) break;
    for (SupervisedSource* source : sources) {
      if (!source->enabled()) continue;
      const auto now = Clock::now();
      source->supervise(now);
      source->drain(now, timeline, false);
    }
    const auto elapsed = Clock::now() - start;
    // The mix stays kMixLag behind the clock, so that chunks have time to arrive before their
    // place is mixed. During the first kMixLag the target is 0.
    const auto lagged = elapsed > kMixLag ? elapsed - kMixLag : Clock::duration{0};
    to_cell(timeline.mix_to(samples_at(lagged), false));
    // Between refreshes the headers lag behind the samples, so a recording cut off without a
    // proper stop is still declared up to the last refresh.
    if (Clock::now() - last_refresh >= kHeaderRefreshInterval) {
      to_cell(timeline.refresh_headers());
      last_refresh = Clock::now();
    }
    in.stop->nap(kRecorderPassSleep);
  }

  // The stop drain: what the devices still hold, for at most five seconds.
  for (SupervisedSource* source : sources) source->begin_stop();
  const auto drain_until = Clock::now() + kStopDrainLimit;
  // Ends before the limit once neither source has a device left.
  while (Clock::now() < drain_until && (mic.has_device() || sys.has_device())) {
    for (SupervisedSource* source : sources) source->drain(Clock::now(), timeline, true);
    std::this_thread::sleep_for(kStopDrainPassSleep);
  }
  for (SupervisedSource* source : sources) source->close_after_drain(Clock::now());

  // The tails are placed before the final target is computed, because they can move end_position.
  to_cell(timeline.finish_stream(IssueSource::microphone));
  to_cell(timeline.finish_stream(IssueSource::system));
  // The furthest of what was placed, what was mixed and the time gone by, so no placed sample is
  // cut off and silence at the end is kept.
  const std::uint64_t final_target =
      std::max({timeline.source(IssueSource::microphone).end_position, timeline.source(IssueSource::system).end_position,
                timeline.mix_position(), samples_at(Clock::now() - start)});
  to_cell(timeline.mix_to(final_target, true));
  const bool any_audio = mic.delivered_audio() || sys.delivered_audio();
  // Without delivered audio the files would hold nothing but silence, so they are cut back to
  // their headers.
  if (!any_audio) to_cell(timeline.empty_files());
  to_cell(timeline.refresh_headers());

  const double recording_end = static_cast<double>(timeline.mix_position()) / kMeetingSampleRate;
  // Must come before the log is collected, so that an outage still open at the end is reported as
  // well.
  for (SupervisedSource* source : sources) source->file_open_outage(recording_end, Clock::now());
  std::vector<IssueRecord> records = log.collect();
  std::vector<std::string> notes;
  for (const IssueRecord& record : records) notes.push_back(record.note);
  if (auto outages = in.status->outages->lock()) **outages = std::move(records);
  if (auto warnings = in.status->warnings->lock()) **warnings = std::move(notes);

  RecorderOutcome outcome;
  // A recording error takes precedence over the plain message that no audio came.
  if (auto first = read_first_error(*in.first_error)) {
    outcome = fail(*first);
  } else if (!any_audio) {
    outcome = fail(std::string(kNoAudioReceivedText));
  }

  mic.close_device();
  sys.close_device();
  // The handle shares these levels, and the last block's values would otherwise stand after the
  // end.
  in.source_levels->microphone.store(0.0f);
  in.source_levels->system.store(0.0f);
  in.mix_level->store(0.0f);
  timeline.close_files();
  in.ready.close();
  // Adds the no-audio message to the cell; if an error is already there, it stays.
  if (!outcome) record_first_error(*in.first_error, outcome.error());
  // The files are final before anyone can receive the outcome.
  in.result.send(std::move(outcome));
  // Released last, when the files are closed and the outcome has been sent.
  in.token.reset();
}

}  // namespace

Result<MeetingRecorderHandle> launch_meeting_recorder(const std::filesystem::path& mix_path,
                                                      const std::filesystem::path& microphone_path,
                                                      const std::filesystem::path& system_path, std::string_view source,
                                                      std::optional<std::string> microphone_id,
                                                      std::shared_ptr<void> token, SourceOpener opener) {
  // Checks the request, creates the three files, starts the thread and returns once the thread
  // reports that it is running. No device has to be open by then.
  const auto kind = meeting_source_from_text(source);
  if (!kind) return fail("Choose microphone, system, or both for the meeting source.");
  if (mix_path == microphone_path || mix_path == system_path || microphone_path == system_path) {
    return fail("Meeting mix and source recordings need three different paths.");
  }
  for (const auto* path : {&mix_path, &microphone_path, &system_path}) {
    // Metadata that cannot be read counts as nothing there.
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link also counts as existing. All three
    // paths are checked before the first file is created; one that appears in between still makes
    // the exclusive creation fail.
    if (::lstat(path->c_str(), &info) == 0) {
      return fail(fmt::format("Refusing to overwrite an existing meeting recording: {}", path->string()));
    }
  }
  // Writers already opened are closed (headers rewritten) when a later one fails.
  VX_ASSIGN_OR_RETURN(MeetingWavWriter mix, MeetingWavWriter::create(mix_path));
  VX_ASSIGN_OR_RETURN(MeetingWavWriter microphone, MeetingWavWriter::create(microphone_path));
  VX_ASSIGN_OR_RETURN(MeetingWavWriter system, MeetingWavWriter::create(system_path));

  auto [ready_sender, ready_receiver] = OneShot<bool>::make();
  auto [result_sender, result_receiver] = OneShot<RecorderOutcome>::make();
  MeetingRecorderHandle handle{
      std::move(result_receiver),
      std::make_shared<RecorderStop>(),
      std::make_shared<Guarded<std::optional<std::string>>>(std::string(kFirstErrorPoisoned)),
      std::make_shared<std::atomic<float>>(0.0f),
      std::make_shared<RecorderStatus>(),
      *kind == MeetingSource::both ? std::make_shared<SourceLevels>() : nullptr,
      nullptr,
      std::make_shared<std::atomic<bool>>(false),
  };
  // The shared pointers are copied, so handle and thread see the same stop, error and level
  // objects. With a single source the handle carries no source levels, and the thread gets a
  // private set to write to.
  auto inputs = std::make_shared<RecorderInputs>(RecorderInputs{
      std::move(ready_sender), std::move(result_sender), std::move(mix), std::move(microphone), std::move(system),
      std::move(microphone_id), *kind, handle.stop, handle.first_error, handle.mix_level,
      handle.source_levels ? handle.source_levels : std::make_shared<SourceLevels>(), handle.status, std::move(token),
      std::move(opener)});

  // An exception leaving a thread's function would end the whole process, hence the catch.
  // `panicked` is captured on its own, apart from the inputs, and is read by
  // join_meeting_recorder.
  auto thread = start_named_thread<std::thread>(thread_names::kMeetingRecording,
                                                [inputs, panicked = handle.panicked]() {
                                                  try {
                                                    run_meeting_recorder(*inputs);
                                                  } catch (...) {
                                                    // The stop sees the thread end without an outcome.
                                                    panicked->store(true);
                                                  }
                                                  // Dropping the inputs closes both channels and the files.
                                                });
  if (!thread) return fail(fmt::format("Cannot start meeting recorder: {}", thread.error()));
  handle.thread = std::make_shared<RecorderThread>(std::move(*thread));
  // Leaves the thread as the inputs' owner. With a reference kept here, the ready channel would
  // stay open if the thread ended early, and the wait below would run to its limit.
  inputs.reset();

  auto [status, ready] = ready_receiver.wait_until(Clock::now() + kRecorderReadyLimit);
  // Covers both a timeout and a closed channel. The thread is asked to stop and detached, because
  // destroying a joinable std::thread ends the process; a thread that is only slow still runs
  // through its own finish.
  if (status != OneShot<bool>::Status::value) {
    handle.stop->request();
    handle.thread->thread.detach();
    return fail(std::string(kRecorderNotReadyText));
  }
  return handle;
}

// Waits for a limited time. An empty result means the recorder is still at work and the call may
// be repeated; a closed channel means the thread ended without an outcome.
std::optional<RecorderOutcome> await_meeting_recorder(MeetingRecorderHandle& handle) {
  auto [status, outcome] = handle.result.wait_until(Clock::now() + kRecorderOutcomeWait);
  if (status == OneShot<RecorderOutcome>::Status::value) return std::move(*outcome);
  if (status == OneShot<RecorderOutcome>::Status::closed) return RecorderOutcome(fail(std::string(kRecorderVanishedText)));
  return std::nullopt;
}

// The same without a time limit, so it returns only when an outcome arrives or the channel closes.
RecorderOutcome wait_meeting_recorder(MeetingRecorderHandle& handle) {
  auto [status, outcome] = handle.result.wait();
  if (status == OneShot<RecorderOutcome>::Status::value) return std::move(*outcome);
  return fail(std::string(kRecorderVanishedText));
}

// Call it with the outcome already received. The flag is read after the join, when the thread can
// no longer set it, and an exception on the thread replaces even a successful outcome.
RecorderOutcome join_meeting_recorder(MeetingRecorderHandle& handle, RecorderOutcome outcome) {
  if (handle.thread && handle.thread->thread.joinable()) handle.thread->thread.join();
  if (handle.panicked && handle.panicked->load()) return fail(std::string(kRecorderPanickedText));
  return outcome;
}

}  // namespace vx::audio
