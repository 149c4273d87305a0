#include "platform/mapped_file.hpp"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>

namespace vx::platform {

namespace {

// What the fault handler needs to know about the one guarded read a thread may be in.
struct GuardedRead {
  const std::byte* begin = nullptr;
  const std::byte* end = nullptr;
  sigjmp_buf resume;
};

thread_local GuardedRead* t_guarded = nullptr;
// Set while this thread passes a fault on: a handler that passes it back to us (one installed
// after ours that chains to us) then meets the default action instead of a loop.
thread_local bool t_chaining = false;

std::mutex g_install_mutex;
struct sigaction g_previous {};

void on_bus_error(int signal, siginfo_t* info, void* context);

// Passes a fault that is not ours to the handler that was there before (the crash report), or
// to the default action.
void chain_to_previous(int signal, siginfo_t* info, void* context) {
  const struct sigaction previous = g_previous;
  if (!t_chaining) {
    t_chaining = true;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      t_chaining = false;
      return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
      t_chaining = false;
      return;
    }
    t_chaining = false;
  }
  // The faulting instruction runs again on return and now meets the default action.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  GuardedRead* guarded = t_guarded;
  const auto* address = static_cast<const std::byte*>(info->si_addr);
  if (guarded != nullptr && address >= guarded->begin && address < guarded->end) {
    siglongjmp(guarded->resume, 1);
  }
  chain_to_previous(signal, info, context);
}

// Puts the handler in front of whatever handles SIGBUS now. Done before every guarded file, as a
// handler installed later (the crash report's) would otherwise see our faults first.
void install_handler() {
  const std::lock_guard lock(g_install_mutex);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_bus_error) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  // No mask to restore when a fault jumps back out of the handler.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept : base_(other.base_), length_(other.length_) {
  other.base_ = nullptr;
  other.length_ = 0;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(const_cast<std::byte*>(base_), static_cast<std::size_t>(length_));
}

OsResult<MappedFile> MappedFile::map(const File& file, std::uint64_t length) {
  if (length == 0 || length > SIZE_MAX) return std::unexpected(OsError{EINVAL});
  void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, file.fd_, 0);
  if (base == MAP_FAILED) return std::unexpected(last_os_error());
  ::madvise(base, static_cast<std::size_t>(length), MADV_SEQUENTIAL);
  install_handler();
  return MappedFile(static_cast<const std::byte*>(base), length);
}

bool MappedFile::read(std::uint64_t offset, std::size_t length,
                      void (*consume)(void* context, std::span<const std::byte> bytes), void* context) const {
  if (offset > length_ || length > length_ - offset) return false;
  GuardedRead guarded;
  guarded.begin = base_;
  guarded.end = base_ + length_;
  // Restores the outer guard however this read ends: returned, jumped back to, or thrown out of.
  struct Restore {
    GuardedRead* outer = t_guarded;
    ~Restore() { t_guarded = outer; }
  } restore;
  if (sigsetjmp(guarded.resume, 0) != 0) return false;
  t_guarded = &guarded;
  consume(context, std::span<const std::byte>(base_ + offset, length));
  return true;
}

}  // namespace vx::platform
