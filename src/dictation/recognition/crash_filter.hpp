#pragma once

#include <string_view>

// The recognition worker's crash filter, the Linux form of a minidump: on a fatal signal it writes
// a small dump (the signal, the fault address, the stack's return addresses and the process's
// memory map, so that every address can be placed in its library) to a file that must not exist
// yet, then lets the signal end the process as the crash it is.
namespace vx::dictation {

// Whether a VOXTANE_CRASH_DUMP value may name a dump: an absolute path whose extension is exactly
// "dmp".
bool is_crash_dump_path(std::string_view path);

// Stores the dump path and installs the filter for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate stack. Only the first accepted path counts; any other value installs nothing. Returns
// whether the filter is installed.
bool install_recognition_worker_crash_filter(std::string_view path);

}  // namespace vx::dictation
