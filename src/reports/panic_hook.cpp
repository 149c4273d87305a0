#include "reports/panic_hook.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include <backtrace.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "reports/report_records.hpp"
#include "reports/signal_safe_text.hpp"

// Design: everything a fatal-signal handler needs is prepared at installation. libbacktrace's
// state is created there and one stack walk reads the debug information and loads the unwinder;
// afterwards libbacktrace walks and symbolises without malloc (it allocates with mmap). The record
// is built in static buffers by the allocation-free helpers of signal_safe_text and written with
// open(2) and write(2). A first record without the backtrace is written before the stack walk, so
// a walk that faults or hangs (an alarm ends the process then) still leaves a record.
namespace vx::reports {

namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackBytes = 128 * 1024;
constexpr std::size_t kBacktraceCapacity = kRedactedTextLimit + 1024;
// Every backtrace byte may take six bytes when escaped; the other members are short.
constexpr std::size_t kRecordCapacity = kBacktraceCapacity * 6 + 2048;
constexpr std::size_t kFunctionNameLimit = 512;
constexpr unsigned kFrameLimit = 128;
// A record of the process's end that takes longer than this is given up.
constexpr unsigned kRecordSeconds = 10;
constexpr std::string_view kUnknownLocation = "unknown:0";
// The frame form that redaction keeps as it is.
constexpr std::string_view kFrameIndent = "    at ";

struct HookState {
  char panic_file[PATH_MAX] = {};
  char worker_name[16] = {};
  pid_t main_pid = 0;
  backtrace_state* backtraces = nullptr;
  std::terminate_handler previous_terminate = nullptr;
  std::array<struct sigaction, kFatalSignals.size()> previous = {};
};

// Written once by install_panic_hook, read-only afterwards.
HookState g_hook;
std::atomic<bool> g_installed{false};
// The thread that records the end of the process (std::terminate or a fatal signal); every other
// thread that ends up there waits for the process to end.
std::atomic<pid_t> g_ending_thread{0};

// The fatal-signal path's buffers, used only by the thread in g_ending_thread.
std::array<char, kBacktraceCapacity> g_end_backtrace;
std::array<char, kRecordCapacity> g_end_record;

void ignore_backtrace_error(void*, const char*, int) {}

std::string_view fatal_signal_message(int signal) {
  switch (signal) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    case SIGILL: return "fatal signal SIGILL";
    case SIGABRT: return "fatal signal SIGABRT";
    default: return {};
  }
}

std::uintptr_t interrupted_pc(void* context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

// Walks the stack from the frame at `first_pc` (the whole stack when that frame is not on it),
// writing frames in their redacted form and noting the panic's location.
struct FrameWalk {
  backtrace_state* state = nullptr;
  TextBuffer* out = nullptr;
  std::uintptr_t first_pc = 0;
  bool started = false;
  bool demangle = false;
  unsigned frames = 0;
  // The first frame in the program's own sources, else the first with any source file.
  std::array<char, 256> location_storage = {};
  TextBuffer location{location_storage};
  bool location_own = false;
  bool location_any = false;

  std::string_view location_text() const {
    return location_own || location_any ? location.view() : kUnknownLocation;
  }
};

// libbacktrace gives the return address minus one for a calling frame and the exact address for
// the frame a signal interrupted.
bool is_frame_at(std::uintptr_t pc, std::uintptr_t target) { return pc == target || pc + 1 == target; }

void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  *static_cast<const char**>(data) = name;
}

void append_function_name(FrameWalk& walk, const char* name) {
  if (name == nullptr) {
    walk.out->append("<unknown>");
    return;
  }
  if (walk.demangle) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
    if (status == 0 && readable) {
      append_path_redacted(*walk.out, truncate_utf8(readable.get(), kFunctionNameLimit));
      return;
    }
  }
  append_path_redacted(*walk.out, truncate_utf8(name, kFunctionNameLimit));
}

void note_location(FrameWalk& walk, std::string_view file, int line, bool own) {
  if (walk.location_own || (walk.location_any && !own)) return;
  walk.location.shrink_to(0);
  append_location(walk.location, file, line > 0 ? static_cast<std::uint64_t>(line) : 0);
  walk.location_any = true;
  walk.location_own = own;
}

int on_frame(void* data, std::uintptr_t pc, const char* filename, int line, const char* function) {
  FrameWalk& walk = *static_cast<FrameWalk*>(data);
  if (!walk.started) {
    if (!is_frame_at(pc, walk.first_pc)) return 0;
    walk.started = true;
  }
  if (walk.frames >= kFrameLimit || walk.out->size() >= kRedactedTextLimit) return 1;

  const char* name = function;
  if (name == nullptr) backtrace_syminfo(walk.state, pc, on_symbol, ignore_backtrace_error, &name);
  TextBuffer& out = *walk.out;
  const std::size_t index = walk.frames++;
  for (std::size_t width = index < 10 ? 3 : index < 100 ? 2 : 1; width > 0; --width) out.push(' ');
  out.append_decimal(index);
  out.append(": ");
  append_function_name(walk, name);
  out.push('\n');

  if (filename != nullptr) {
    // The frame in the form redact_line keeps: the source file's name and line, or nothing.
    std::array<char, 256> storage;
    TextBuffer frame{storage};
    frame.append(last_path_component(filename));
    frame.push(':');
    frame.append_decimal(line > 0 ? static_cast<std::uint64_t>(line) : 0);
    const bool own = !frame.overflowed() && is_own_source_frame(frame.view());
    out.append(kFrameIndent);
    out.append(own ? frame.view() : kPathOmitted);
    out.push('\n');
    note_location(walk, filename, line, own);
  }
  return 0;
}

struct PcSearch {
  std::uintptr_t target = 0;
  bool found = false;
};

int on_pc(void* data, std::uintptr_t pc) {
  auto& search = *static_cast<PcSearch*>(data);
  if (!is_frame_at(pc, search.target)) return 0;
  search.found = true;
  return 1;
}

void render_backtrace(FrameWalk& walk) {
  if (walk.state == nullptr) return;
  if (walk.first_pc != 0) {
    PcSearch search{walk.first_pc};
    backtrace_simple(walk.state, 0, on_pc, ignore_backtrace_error, &search);
    if (!search.found) walk.first_pc = 0;
  }
  walk.started = walk.first_pc == 0;
  backtrace_full(walk.state, 0, on_frame, ignore_backtrace_error, &walk);
  TextBuffer& out = *walk.out;
  out.shrink_to(truncate_utf8(out.view(), kRedactedTextLimit).size());
  while (out.view().ends_with('\n')) out.shrink_to(out.size() - 1);
}

struct RecordFields {
  std::string_view category;
  std::string_view location;
  std::string_view thread;
  std::string_view at;
  std::string_view backtrace;
};

void compose_record(TextBuffer& out, const RecordFields& fields) {
  out.shrink_to(0);
  out.append("{\"category\":");
  append_json_string(out, fields.category);
  out.append(",\"location\":");
  append_json_string(out, fields.location);
  out.append(",\"thread\":");
  append_json_string(out, fields.thread);
  out.append(",\"version\":");
  append_json_string(out, kAppVersion);
  out.append(",\"platform\":");
  append_json_string(out, kReportPlatform);
  out.append(",\"at\":");
  append_json_string(out, fields.at);
  out.append(",\"backtrace\":");
  append_json_string(out, fields.backtrace);
  out.push('}');
}

// A plain create-or-truncate write; a failure is silent.
void write_record(std::string_view bytes) {
  if (g_hook.panic_file[0] == '\0') return;
  const int fd = ::open(g_hook.panic_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string_view current_thread_label(std::span<char, 16> name_storage) {
  name_storage[0] = '\0';
  ::prctl(PR_GET_NAME, name_storage.data(), 0, 0, 0);
  name_storage[15] = '\0';
  const bool is_main = ::gettid() == (g_hook.main_pid != 0 ? g_hook.main_pid : ::getpid());
  return panic_thread_label(name_storage.data(), is_main, g_hook.worker_name);
}

struct PanicCapture {
  std::string_view message;
  std::uintptr_t first_pc = 0;  // the frame where the backtrace starts
  // The panic's place when it is known without the backtrace (the entry of guarded work).
  std::string_view source_file;
  std::uint32_t source_line = 0;
  bool has_source = false;
  bool demangle = false;  // only outside signal handlers: demangling allocates
};

void record_panic(const PanicCapture& panic, std::span<char> backtrace_storage, std::span<char> record_storage) {
  std::array<char, 16> name_storage;
  const std::string_view thread = current_thread_label(name_storage);
  const std::string_view category = classify_panic_message(panic.message);
  std::array<char, 48> at_storage;
  TextBuffer at{at_storage};
  const platform::WallClockReading now = platform::read_wall_clock();
  append_rfc3339(at, now.seconds, now.nanoseconds);

  FrameWalk walk;
  walk.state = g_hook.backtraces;
  walk.first_pc = panic.first_pc;
  walk.demangle = panic.demangle;
  if (panic.has_source) {
    append_location(walk.location, panic.source_file, panic.source_line);
    walk.location_own = true;
  }

  TextBuffer record{record_storage};
  compose_record(record, {category, walk.location_text(), thread, at.view(), {}});
  write_record(record.view());

  TextBuffer backtrace{backtrace_storage};
  walk.out = &backtrace;
  render_backtrace(walk);
  compose_record(record, {category, walk.location_text(), thread, at.view(), backtrace.view()});
  write_record(record.view());
}

// The exception's text when it carries one (std::exception, a string or a C string).
std::string exception_message(std::exception_ptr exception) {
  if (!exception) return "terminate called without an active exception";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "";
  } catch (...) {
  }
  return {};
}

// Records on the heap: the caller is an ordinary (non-signal) context.
void record_panic_with_heap_buffers(const PanicCapture& panic) {
  if (!g_installed.load()) return;
  std::vector<char> backtrace(kBacktraceCapacity);
  std::vector<char> record(kRecordCapacity);
  record_panic(panic, backtrace, record);
}

// The calling thread waits for the thread that records the process's end.
[[noreturn]] void wait_for_process_end() {
  for (;;) ::pause();
}

// True when the calling thread may record the process's end; waits forever when another thread
// already does.
bool claim_process_end() {
  const pid_t self = ::gettid();
  pid_t owner = 0;
  if (g_ending_thread.compare_exchange_strong(owner, self)) return true;
  if (owner != self) wait_for_process_end();
  return false;
}

[[gnu::noinline]] void on_terminate() noexcept {
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (claim_process_end()) {
    ::alarm(kRecordSeconds);
    try {
      const std::string message = exception_message(std::current_exception());
      PanicCapture panic;
      panic.message = message;
      panic.first_pc = caller;
      panic.demangle = true;
      record_panic_with_heap_buffers(panic);
    } catch (...) {
      // The process ends either way.
    }
  }
  if (g_hook.previous_terminate != nullptr) g_hook.previous_terminate();
  std::abort();
}

std::size_t signal_index(int signal) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal) return i;
  }
  return 0;
}

void chain_to_previous(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_hook.previous[signal_index(signal)];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
  // The fault ends the process whatever an earlier handler did: the default action is taken as
  // soon as this handler returns and the signal is unblocked.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (claim_process_end()) {
    ::alarm(kRecordSeconds);
    PanicCapture panic;
    panic.message = fatal_signal_message(signal);
    panic.first_pc = interrupted_pc(context);
    record_panic(panic, g_end_backtrace, g_end_record);
  }
  errno = saved_errno;
  chain_to_previous(signal, info, context);
}

int stop_at_first_frame(void*, std::uintptr_t, const char*, int, const char*) { return 1; }

// Frees the thread's alternate signal stack when the thread ends.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }

  void ensure() noexcept {
    if (memory_) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // not ours
    try {
      memory_ = std::make_unique_for_overwrite<char[]>(kAltStackBytes);
    } catch (const std::bad_alloc&) {
      return;
    }
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kAltStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) memory_.reset();
  }

 private:
  std::unique_ptr<char[]> memory_;
};

thread_local AltStack t_alt_stack;

}  // namespace

std::string_view panic_thread_label(std::string_view thread_name, bool is_main_thread,
                                    std::string_view runtime_worker_thread_name) noexcept {
  if (!runtime_worker_thread_name.empty() && thread_name == runtime_worker_thread_name) {
    return runtime_worker_thread_name;
  }
  if (is_main_thread || thread_name == kMainThreadLabel) return kMainThreadLabel;
  return kAppThreadLabel;
}

std::string panic_location_text(std::string_view source_path, std::uint32_t line) {
  std::array<char, 192> storage;
  TextBuffer out{storage};
  append_location(out, source_path, line);
  return std::string(out.view());
}

void prepare_thread_for_panics() noexcept { t_alt_stack.ensure(); }

void warm_panic_backtraces() noexcept {
  if (g_hook.backtraces == nullptr) return;
  backtrace_full(g_hook.backtraces, 0, stop_at_first_frame, ignore_backtrace_error, nullptr);
  const char* name = nullptr;
  backtrace_syminfo(g_hook.backtraces, reinterpret_cast<std::uintptr_t>(&install_panic_hook), on_symbol,
                    ignore_backtrace_error, &name);
}

void install_panic_hook(const std::filesystem::path& panic_file, std::string_view runtime_worker_thread_name,
                        BacktraceWarmUp warm_up) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return;

  const std::string& file = panic_file.native();
  if (file.size() < sizeof g_hook.panic_file) std::memcpy(g_hook.panic_file, file.c_str(), file.size() + 1);
  const std::size_t name_bytes = std::min(runtime_worker_thread_name.size(), sizeof g_hook.worker_name - 1);
  std::memcpy(g_hook.worker_name, runtime_worker_thread_name.data(), name_bytes);
  g_hook.main_pid = ::getpid();

  // The state is threaded, so the warm-up walk may run on another thread beside a handler.
  g_hook.backtraces = backtrace_create_state(nullptr, /*threaded=*/1, ignore_backtrace_error, nullptr);
  if (warm_up == BacktraceWarmUp::now) warm_panic_backtraces();

  prepare_thread_for_panics();
  g_hook.previous_terminate = std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &action, &g_hook.previous[i]);
}

void record_escaped_exception(std::exception_ptr exception, std::source_location where) noexcept {
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  try {
    const std::string message = exception_message(exception);
    // What the default hook of a runtime prints: the thread, the place and the whole message,
    // which stays on this machine.
    std::array<char, 16> name{};
    ::prctl(PR_GET_NAME, name.data(), 0, 0, 0);
    name[15] = '\0';
    const std::string location = panic_location_text(where.file_name(), where.line());
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", name.data(), location.c_str(), message.c_str());

    PanicCapture panic;
    panic.message = message;
    panic.first_pc = caller;
    panic.source_file = where.file_name();
    panic.source_line = where.line();
    panic.has_source = true;
    panic.demangle = true;
    record_panic_with_heap_buffers(panic);
  } catch (...) {
    // A panic that cannot be recorded is lost; the work's failure path still runs.
  }
}

}  // namespace vx::reports
