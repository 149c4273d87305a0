/*
 * Runs nvidia-smi and the CUDA llama-server as child processes, turns their text output into plain
 * records, and keeps the answers for as long as each may be reused. Control goes from a
 * HardwareProber method through its cache to a process run under a time limit, then to a parser
 * that holds no state and can be called alone. Facts about the machine are read once per prober,
 * while GPU answers expire after a set time, with failures cached like successes. The two expiring
 * caches stay locked during their probe, so callers arriving together wait for one run. The free
 * functions at the end forward to one prober shared by the process.
 */
#include "models/probes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "common/guarded.hpp"
#include "common/unicode.hpp"
#include "models/models_folder.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "store/runtime_flags.hpp"
#include "store/store.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxProbeOutput = 65'536;
// 256 GiB in MiB. With this bound checked first, multiplying by kMiB gives at most 2^38 and cannot
// overflow 64 bits.
constexpr std::uint64_t kMaxGpuMiB = 262'144;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::size_t kMaxGpuRows = 16;
constexpr std::size_t kMaxTextDevices = 8;
constexpr std::size_t kMaxFieldBytes = 160;
constexpr std::size_t kMaxDeviceChars = 160;
constexpr std::size_t kMaxDeviceLabelBytes = 23;
constexpr auto kGpuCacheLife = std::chrono::seconds(30);
constexpr auto kTextCheckLifeAvailable = std::chrono::seconds(300);
constexpr auto kTextCheckLifeUnavailable = std::chrono::seconds(10);

// The non-empty lines of a probe's output, trimmed.
std::vector<std::string_view> output_lines(std::string_view output) {
  // The returned views point into the text behind `output`, so that text must outlive them.
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = text::trim(output.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
  }
  return lines;
}

// Splits at every comma and keeps empty pieces, so the caller can check the field count: "0,
// 24576, 20000" gives three pieces, "0," gives two and an empty line gives one. Quotes get no
// special treatment here.
std::vector<std::string_view> csv_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto comma = line.find(',');
    pieces.push_back(text::trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    line = line.substr(comma + 1);
  }
}

// A decimal with an optional leading "+", nothing else.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is removed here. The digit check that
  // follows then rejects "+", "++5" and "-5".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12x" stops the conversion before the end, and a number too large for T
  // reports an error; both give no value.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Drops a unit after the number: "24576 MiB" becomes "24576". Without a blank, `end` is npos and
// the whole text is returned.
std::string_view first_word(std::string_view text) {
  const auto end = text.find_first_of(" \t");
  return text.substr(0, end);
}

bool is_control_point(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// A descriptive nvidia-smi field: quotes and white space around it removed, 1 to 160 bytes, no
// control characters, and none of nvidia-smi's ways of saying "not available".
std::optional<std::string> text_field(std::string_view piece) {
  while (piece.starts_with('"')) piece.remove_prefix(1);
  while (piece.ends_with('"')) piece.remove_suffix(1);
  // Trimmed again because removing the quotes can expose white space that stood inside them.
  piece = text::trim(piece);
  // The UTF-8 check has to come before the loop below decodes the piece into code points.
  if (piece.empty() || piece.size() > kMaxFieldBytes || !text::is_valid_utf8(piece)) return std::nullopt;
  for (char32_t c : text::code_points(piece)) {
    if (is_control_point(c)) return std::nullopt;
  }
  // A marker counts only when it is the entire field, in any letter case; a longer name that
  // merely contains "unknown" is kept.
  for (std::string_view marker : {"n/a", "[n/a]", "unknown", "not supported", "[not supported]"}) {
    if (text::equals_ascii_ci(piece, marker)) return std::nullopt;
  }
  return std::string(piece);
}

// Only the detail is set; the defaults supply backend "none", an empty device list and `available`
// false.
TextGpuCheck text_gpu_failure(std::string_view detail) {
  TextGpuCheck check;
  check.detail = std::string(detail);
  return check;
}

// The device list, at most kMaxProbeOutput bytes of each stream.
std::optional<platform::CollectedOutput> run_list_devices(const fs::path& executable, std::chrono::milliseconds limit) {
  platform::ProcessCommand command;
  command.program = executable;
  command.arguments = {"--list-devices"};
  command.working_directory = executable.parent_path();
  return platform::run_collecting_output(std::move(command), limit, kMaxProbeOutput);
}

}  // namespace

std::optional<GpuMemory> parse_gpu_memory(std::string_view output) {
  struct Row {
    std::uint32_t index;
    GpuMemory memory;
  };
  std::vector<Row> rows;
  for (std::string_view line : output_lines(output)) {
    const auto pieces = csv_pieces(line);
    // One bad line, or a 17th row, discards the whole answer instead of being skipped.
    if (pieces.size() != 3 || rows.size() >= kMaxGpuRows) return std::nullopt;
    const auto index = parse_decimal<std::uint32_t>(pieces[0]);
    const auto total = parse_decimal<std::uint64_t>(first_word(pieces[1]));
    const auto free = parse_decimal<std::uint64_t>(first_word(pieces[2]));
    // For "0, 24576, 20000" the total passes the range check and the row stores 24576 * 1048576 =
    // 25769803776 bytes. Free memory may equal the total but not exceed it.
    if (!index || !total || !free || *total < 1 || *total > kMaxGpuMiB || *free > *total) return std::nullopt;
    rows.push_back(Row{*index, GpuMemory{*total * kMiB, *free * kMiB}});
  }
  // The sort must be stable: rows with equal indices keep their output order, so the first
  // reported row of index 0 ends up in front.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
  // After ordering, the first row of index 0 is device 0; repeats of it are ignored.
  if (rows.empty() || rows.front().index != 0) return std::nullopt;
  return rows.front().memory;
}

std::optional<GpuInfo> parse_gpu_devices(std::string_view output) {
  std::vector<GpuInfo> rows;
  for (std::string_view line : output_lines(output)) {
    const auto pieces = csv_pieces(line);
    // Six pieces when compute_cap was asked for, five without it.
    if ((pieces.size() != 5 && pieces.size() != 6) || rows.size() >= kMaxGpuRows) return std::nullopt;
    const auto index = parse_decimal<std::uint32_t>(pieces[0]);
    if (!index) return std::nullopt;
    // Unlike parse_gpu_memory, a repeated index here makes the whole answer invalid.
    if (std::any_of(rows.begin(), rows.end(), [&](const GpuInfo& row) { return row.index == *index; })) {
      return std::nullopt;
    }
    GpuInfo info;
    info.index = *index;
    // An unreadable or out-of-range total leaves only this field empty, so the GPU is still
    // reported with its name and driver. The free memory in pieces[2] counts towards the number of
    // pieces but is not read.
    if (const auto total = parse_decimal<std::uint64_t>(pieces[1]); total && *total >= 1 && *total <= kMaxGpuMiB) {
      info.total_memory_bytes = *total * kMiB;
    }
    info.name = text_field(pieces[3]);
    info.driver_version = text_field(pieces[4]);
    if (pieces.size() == 6) info.compute_capability = text_field(pieces[5]);
    rows.push_back(std::move(info));
  }
  // Device 0 is picked after all lines have been parsed, so a malformed line behind it still
  // rejects the answer.
  for (auto& row : rows) {
    if (row.index == 0) return std::move(row);
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_compute_capability(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view value = *text;
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = value.substr(dot + 1);
  const auto major = parse_decimal<std::uint32_t>(value.substr(0, dot));
  // The minor number ends at a second dot if there is one, so "8.6.1" gives (8, 6). "8." has an
  // empty minor piece and gives none.
  const auto minor = parse_decimal<std::uint32_t>(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

TextGpuCheck parse_list_devices(std::string_view output) {
  std::vector<std::string> devices;
  std::optional<std::string> backend;
  for (std::string_view line : output_lines(output)) {
    // Checked before the device limit and the label tests, so a line starting with "CUDA" settles
    // the backend even when it adds no device.
    if (!backend && line.starts_with("CUDA")) backend = "cuda";
    // Continues instead of leaving the loop, because a later line may still name CUDA as the
    // backend.
    if (devices.size() >= kMaxTextDevices) continue;
    const auto separator = line.find(": ");
    if (separator == std::string_view::npos) continue;
    const std::string_view label = line.substr(0, separator);
    const bool known_label = label.starts_with("CUDA") || label.starts_with("Metal") || label.starts_with("MTL") ||
                             label.starts_with("Vulkan");
    if (!known_label || label.size() > kMaxDeviceLabelBytes) continue;
    std::string_view rest = line.substr(separator + 2);
    const std::string lowered = text::ascii_lower(rest);
    // Software renderers are no acceleration.
    if (lowered.find("llvmpipe") != std::string::npos || lowered.find("lavapipe") != std::string::npos) continue;
    // Cuts the details in parentheses: "CUDA0: Example GPU (24576 MiB)" is listed as "Example
    // GPU".
    rest = rest.substr(0, rest.find(" ("));
    auto points = text::code_points(rest);
    // Shortened by code points, not bytes, so a multi-byte character is never split.
    if (points.size() > kMaxDeviceChars) points.resize(kMaxDeviceChars);
    devices.push_back(text::from_code_points(points));
  }
  if (devices.empty()) return text_gpu_failure(kTextGpuNoneReported);
  // Some device was accepted and no line starts with "CUDA", so its label was a Vulkan, Metal or
  // MTL one. A Vulkan line anywhere decides for Vulkan; otherwise only the Metal labels remain.
  if (!backend) {
    const auto lines = output_lines(output);
    const bool vulkan =
        std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return line.starts_with("Vulkan"); });
    backend = vulkan ? "vulkan" : "metal";
  }
  TextGpuCheck check;
  check.backend = *backend;
  check.devices = std::move(devices);
  check.detail = std::string(kTextGpuDetected);
  check.available = true;
  return check;
}

// The once flags guard values written a single time and then read without a lock; the Guarded
// entries hold answers that expire and are replaced under their lock.
struct HardwareProber::Caches {
  std::once_flag machine_once;
  std::optional<std::uint64_t> total_ram;
  platform::CoreCounts cores;

  std::once_flag gpu_total_once;
  std::optional<std::uint64_t> gpu_total;

  struct GpuEntry {
    // Empty until the first probe. Once it is set, an empty `gpu` means a cached failure, not a
    // missing entry.
    std::optional<Clock::time_point> taken;
    std::optional<GpuInfo> gpu;
  };
  Guarded<GpuEntry> gpu{std::string(kTextGpuCheckUnavailable)};

  struct TextEntry {
    std::optional<Clock::time_point> taken;
    fs::path path;
    // Empty when the executable's write time could not be read, as when it is not installed.
    std::optional<fs::file_time_type> stamp;
    TextGpuCheck answer;
  };
  Guarded<TextEntry> text{std::string(kTextGpuCheckUnavailable)};
};

HardwareProber::HardwareProber(ProbeSources sources)
    : sources_(std::move(sources)), caches_(std::make_unique<Caches>()) {}

// Defined here because unique_ptr needs the complete Caches type to delete it.
HardwareProber::~HardwareProber() = default;

std::optional<std::string> HardwareProber::run_nvidia_smi(std::string_view fields) {
  platform::ProcessCommand command;
  command.program = sources_.nvidia_smi;
  command.arguments = {"--query-gpu=" + std::string(fields), "--format=csv,noheader,nounits"};
  // One byte over the limit tells an oversized answer from one that fits exactly.
  auto run = platform::run_to_completion(std::move(command), sources_.nvidia_smi_limit, kMaxProbeOutput + 1);
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  if (run->output.size() > kMaxProbeOutput || !text::is_valid_utf8(run->output)) return std::nullopt;
  return std::move(run->output);
}

std::optional<GpuMemory> HardwareProber::probe_gpu_memory() {
  const auto output = run_nvidia_smi("index,memory.total,memory.free");
  if (!output) return std::nullopt;
  return parse_gpu_memory(*output);
}

SystemMemory HardwareProber::system_memory() {
  // A failed probe also uses up the flag, so the GPU total then stays absent for this prober's
  // lifetime. Callers arriving during the first run wait for it.
  std::call_once(caches_->gpu_total_once, [this] {
    if (const auto gpu = probe_gpu_memory()) caches_->gpu_total = gpu->total_bytes;
  });
  const platform::MemoryStatus status = sources_.memory();
  SystemMemory memory;
  // A reported total of 0 counts as unknown, while 0 available bytes is kept as a real reading.
  memory.total_known = status.total_bytes.has_value() && *status.total_bytes != 0;
  memory.total_bytes = memory.total_known ? *status.total_bytes : 0;
  memory.available_known = status.available_bytes.has_value();
  memory.available_bytes = status.available_bytes.value_or(0);
  memory.gpu_total_bytes = caches_->gpu_total;
  return memory;
}

HardwareProbe HardwareProber::probe_nvidia_gpus() {
  std::call_once(caches_->machine_once, [this] {
    const auto total = sources_.memory().total_bytes;
    if (total && *total != 0) caches_->total_ram = total;
    caches_->cores = sources_.cores();
  });
  HardwareProbe probe;
  probe.total_ram_bytes = caches_->total_ram;
  probe.physical_cores = caches_->cores.physical;
  probe.logical_cores = caches_->cores.logical;

  auto entry = caches_->gpu.lock();
  // Without the lock the machine facts are still returned, just with no GPU.
  if (!entry) return probe;
  // Read after locking, so a caller that waited measures the age of the entry the previous holder
  // has just stored.
  const auto now = sources_.now();
  if ((*entry)->taken && now - *(*entry)->taken < kGpuCacheLife) {
    probe.gpu = (*entry)->gpu;
    return probe;
  }
  auto output = run_nvidia_smi("index,memory.total,memory.free,name,driver_version,compute_cap");
  // An older nvidia-smi refuses the compute_cap field.
  if (!output) output = run_nvidia_smi("index,memory.total,memory.free,name,driver_version");
  // An absent result is stored as well, so a machine without a usable nvidia-smi starts it again
  // only after 30 seconds. The time is taken after the run, which keeps a slow probe from
  // shortening the entry's life.
  probe.gpu = output ? parse_gpu_devices(*output) : std::nullopt;
  (*entry)->taken = sources_.now();
  (*entry)->gpu = probe.gpu;
  return probe;
}

TextGpuCheck HardwareProber::probe_text_runtime_gpu(const fs::path& models_dir) {
  const fs::path executable = llama_server_path(LlamaVariant::Cuda, models_dir);
  std::error_code error;
  std::optional<fs::file_time_type> stamp;
  // Read before the check runs: if the executable is replaced meanwhile, the older stamp is stored
  // and the next call sees a difference and checks again.
  if (const auto written = fs::last_write_time(executable, error); !error) stamp = written;

  // Held while a check runs, so that concurrent callers wait for this one and share its answer.
  auto entry = caches_->text.lock();
  if (!entry) return text_gpu_failure(kTextGpuCheckUnavailable);
  Caches::TextEntry& cache = **entry;
  // Two empty stamps compare equal, so "not installed" is reused too, until the file appears and
  // gets a stamp. Another models folder changes the path and forces a new check.
  if (cache.taken && cache.path == executable && cache.stamp == stamp) {
    const auto life = cache.answer.available ? kTextCheckLifeAvailable : kTextCheckLifeUnavailable;
    if (sources_.now() - *cache.taken < life) return cache.answer;
  }

  TextGpuCheck answer;
  if (!fs::exists(executable, error)) {
    answer = text_gpu_failure(kTextGpuNotInstalled);
  } else {
    const auto run = run_list_devices(executable, sources_.list_devices_limit);
    if (!run || !run->status || !run->status->success()) {
      answer = text_gpu_failure(kTextGpuUndetected);
    } else {
      // Both streams are searched for device lines, and the bytes are made valid UTF-8 before the
      // parser decodes them.
      answer = parse_list_devices(text::to_valid_utf8(run->out + run->err));
    }
  }
  // Every outcome replaces the single entry, so alternating between two models folders runs the
  // check each time.
  cache = Caches::TextEntry{sources_.now(), executable, stamp, answer};
  return answer;
}

HardwareProber& hardware_prober() {
  static HardwareProber* instance = new HardwareProber();  // lives until exit; probes may run late
  return *instance;
}

SystemMemory system_memory() { return hardware_prober().system_memory(); }
std::optional<GpuMemory> probe_gpu_memory() { return hardware_prober().probe_gpu_memory(); }
HardwareProbe probe_nvidia_gpus() { return hardware_prober().probe_nvidia_gpus(); }
TextGpuCheck probe_text_runtime_gpu(const fs::path& models_dir) {
  return hardware_prober().probe_text_runtime_gpu(models_dir);
}

bool cleanup_cpu_forced() {
  // The flag wins without reading the environment; otherwise only the exact value "1" counts, not
  // "true" or "01".
  if (store::cleanup_cpu_flag().load()) return true;
  const auto value = store::read_app_env("CLEANUP_CPU");
  return value.has_value() && *value == "1";
}

}  // namespace vx::models
