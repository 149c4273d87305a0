/*
 * Holds one atomic flag for the process; it starts false, and nothing here clears it again.
 */
#include "engines/worker_flag.hpp"

#include <atomic>

namespace vx::engines {

namespace {
std::atomic<bool> g_recognition_worker{false};
}  // namespace

void mark_recognition_worker_process() noexcept { g_recognition_worker.store(true); }
bool is_recognition_worker_process() noexcept { return g_recognition_worker.load(); }

}  // namespace vx::engines
