#include "platform/random.hpp"

#include <cerrno>
#include <random>

#include <sys/random.h>

namespace vx::platform {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == out.size()) return;
  // getrandom is missing only on kernels older than 3.17; the C++ device still reads the
  // kernel's generator there, and identifiers must never be left unrandomised.
  std::random_device device;
  for (; done < out.size(); ++done) out[done] = static_cast<std::byte>(device() & 0xFF);
}

}  // namespace vx::platform
