#pragma once

#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

// The process's panic hook. A panic is an exception that escapes a thread or task entry,
// std::terminate, or a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Each leaves a
// panic record ("last-panic.json") without private data: a generic message or a fixed text, a
// file name and line, the thread's kind and a redacted backtrace.
namespace vx::reports {

inline constexpr std::string_view kMainThreadLabel = "main";
inline constexpr std::string_view kAppThreadLabel = "app-thread";

// Installs the hook once per process (a second call does nothing): std::set_terminate in front of
// the previous handler, and handlers on an alternate stack for the fatal signals in front of their
// previous actions. `panic_file` is the path of "last-panic.json"; a thread named
// `runtime_worker_thread_name` is recorded under that name. Desktop set-up only; workers never.
// Reading the program's debug information for the backtraces takes a while; `later` leaves it to
// warm_panic_backtraces, which the caller runs beside its other start-up work (a panic before that
// reads what it needs itself).
enum class BacktraceWarmUp { now, later };
void install_panic_hook(const std::filesystem::path& panic_file, std::string_view runtime_worker_thread_name,
                        BacktraceWarmUp warm_up = BacktraceWarmUp::now);
// One stack walk that reads the debug information and loads the unwinder, so that the handlers
// later only read what is cached. Does nothing before the hook is installed; any thread.
void warm_panic_backtraces() noexcept;

// "main" for the process's main thread or a thread named "main", the runtime worker name for the
// runtime's workers, "app-thread" for every other thread.
std::string_view panic_thread_label(std::string_view thread_name, bool is_main_thread,
                                    std::string_view runtime_worker_thread_name) noexcept;

// "{file name}:{line}": the file name is the last part of the path, or "unknown" when it is
// longer than 160 bytes or holds anything but ASCII letters, digits, ".", "_" and "-".
std::string panic_location_text(std::string_view source_path, std::uint32_t line);

// Gives the calling thread an alternate signal stack (kept until the thread ends), so that a
// stack overflow on it still reaches the hook. run_guarded calls it.
void prepare_thread_for_panics() noexcept;

// Records an exception that escaped the work started at `where` as a panic, and prints it to
// standard error. Called by run_guarded.
void record_escaped_exception(std::exception_ptr exception, std::source_location where) noexcept;

// The catch at each thread and task entry: runs `body`; an exception that escapes it becomes a
// panic (recorded, printed) and the result false, so that the caller takes the work's failure path.
template <typename Body>
bool run_guarded(Body&& body, std::source_location where = std::source_location::current()) {
  prepare_thread_for_panics();
  try {
    std::forward<Body>(body)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    record_escaped_exception(std::current_exception(), where);
    return false;
  }
}

}  // namespace vx::reports
