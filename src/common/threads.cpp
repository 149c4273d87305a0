/*
 * Sets a thread's kernel name, cut to 15 bytes so that the zeroed sixteenth still ends the string.
 */
#include "common/threads.hpp"

#include <pthread.h>

#include <algorithm>

namespace vx {

void set_thread_name(std::thread::native_handle_type thread, const ThreadName& name) noexcept {
  char os_name[16] = {};
  std::copy_n(name.os_name().data(), std::min<std::size_t>(name.os_name().size(), 15), os_name);
  (void)pthread_setname_np(thread, os_name);
}

}  // namespace vx
