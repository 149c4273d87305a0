#include "common/threads.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>

namespace vx {
namespace {

std::string name_of(std::thread::native_handle_type thread) {
  char name[16] = {};
  if (pthread_getname_np(thread, name, sizeof name) != 0) return "?";
  return name;
}

TEST(ThreadNamesTest, LongNamesCarryAShortKernelName) {
  EXPECT_EQ(thread_names::kDictationRecognition.name(), "dictation-recognition");
  EXPECT_EQ(thread_names::kDictationRecognition.os_name(), "dictation-recog");
  EXPECT_EQ(thread_names::kChildSpawner.os_name(), "child-spawner");
  static_assert(thread_names::kDictationEvents.os_name().size() <= 15);
}

TEST(ThreadNamesTest, StartedThreadsCarryTheirNameBeforeTheStartReturns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto joined = start_named_thread(thread_names::kDictationEvents, [released] { released.wait(); });
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(name_of(joined->native_handle()), "dictation-event");

  auto plain = start_named_thread<std::thread>(thread_names::kScreenTabEdge, [released] { released.wait(); });
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(name_of(plain->native_handle()), "screen-tab-edge");
  release.set_value();
  plain->join();
}

}  // namespace
}  // namespace vx
