#include "common/task_pool.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace vx {

void spawn_blocking(std::function<void()> work) {
  try {
    std::thread([work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Voxtane: a background action failed: %s\n", error.what());
      } catch (...) {
        std::fprintf(stderr, "Voxtane: a background action failed.\n");
      }
    }).detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Voxtane: a background action could not start: %s\n", error.what());
  }
}

}  // namespace vx
