#include "dictation/recognition/crash_filter.hpp"

#include <atomic>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "reports/signal_safe_text.hpp"

// Everything the handler touches is prepared at installation and lives in static storage: the
// handler itself only formats into fixed buffers and calls open, read, write, close and raise.
namespace vx::dictation {

namespace {

using reports::TextBuffer;

constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr int kFrameLimit = 64;
constexpr std::string_view kDumpHeader = "Voxtane recognition worker crash dump 1\n";

char g_dump_path[PATH_MAX] = {};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_crashing{false};
alignas(16) std::array<char, kAltStackBytes> g_alt_stack;
std::array<char, 4096> g_text;
std::array<char, 4096> g_copy;
std::array<void*, kFrameLimit> g_frames;

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void append_hex(TextBuffer& out, std::uintptr_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 2 * sizeof(value)> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out.append("0x");
  while (count > 0) out.push(digits[--count]);
}

void append_signed(TextBuffer& out, long value) {
  if (value < 0) out.push('-');
  out.append_decimal(value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The memory map places every return address in its library and offset.
void copy_memory_map(int fd) {
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  for (;;) {
    const ssize_t n = ::read(maps, g_copy.data(), g_copy.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(fd, std::string_view(g_copy.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(maps);
}

void write_dump(int fd, int signal, const siginfo_t* info) {
  TextBuffer text{g_text};
  text.append(kDumpHeader);
  text.append("signal ");
  text.append_decimal(static_cast<std::uint64_t>(signal));
  text.push(' ');
  text.append(signal_name(signal));
  text.append("\ncode ");
  append_signed(text, info != nullptr ? info->si_code : 0);
  text.append("\naddress ");
  append_hex(text, info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
  text.append("\npid ");
  text.append_decimal(static_cast<std::uint64_t>(::getpid()));
  text.append("\nthread ");
  text.append_decimal(static_cast<std::uint64_t>(::gettid()));
  text.append("\nbacktrace\n");
  const int frames = ::backtrace(g_frames.data(), kFrameLimit);
  for (int i = 0; i < frames; ++i) {
    append_hex(text, reinterpret_cast<std::uintptr_t>(g_frames[static_cast<std::size_t>(i)]));
    text.push('\n');
  }
  text.append("maps\n");
  if (!write_all(fd, text.view())) return;
  copy_memory_map(fd);
}

// recognition_worker_crash_filter: the dump is written at most once, never over an existing file.
void recognition_worker_crash_filter(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!g_crashing.exchange(true)) {
    const int fd = ::open(g_dump_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_dump(fd, signal, info);
      ::close(fd);
    }
  }
  // The process still ends as the crash: the default action is taken once the handler returns
  // (a fault re-executes its instruction, a raised signal is delivered on unblocking).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  errno = saved_errno;
}

}  // namespace

bool is_crash_dump_path(std::string_view path) {
  const std::filesystem::path candidate(path);
  return candidate.is_absolute() && candidate.extension() == ".dmp";
}

bool install_recognition_worker_crash_filter(std::string_view path) {
  if (!is_crash_dump_path(path) || path.size() >= sizeof g_dump_path) return false;
  if (g_installed.exchange(true)) return false;
  std::memcpy(g_dump_path, path.data(), path.size());
  g_dump_path[path.size()] = '\0';

  // The first stack walk loads the unwinder, which must not happen inside the handler.
  ::backtrace(g_frames.data(), 1);

  stack_t stack{};
  stack.ss_sp = g_alt_stack.data();
  stack.ss_size = g_alt_stack.size();
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = recognition_worker_crash_filter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kCrashSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace vx::dictation
