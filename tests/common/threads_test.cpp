/*
 * Checks that start_named_thread gives a thread its name before the caller gets it back and before
 * its body runs, and that names too long for the kernel are cut.
 */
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
  // The full name has 21 characters; the kernel name keeps the first 15, "dictation-recog".
  EXPECT_EQ(thread_names::kDictationRecognition.name(), "dictation-recognition");
  EXPECT_EQ(thread_names::kDictationRecognition.os_name(), "dictation-recog");
  EXPECT_EQ(thread_names::kChildSpawner.os_name(), "child-spawner");
  static_assert(thread_names::kDictationEvents.os_name().size() <= 15);
}

TEST(ThreadNamesTest, StartedThreadsCarryTheirNameBeforeTheStartReturns) {
  // Both bodies block on copies of one shared future, so the threads are still alive when their
  // names are read. The promise must be set before any join, or the join never returns.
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

// A body's first step already runs under its name, with or without a stop token.
TEST(ThreadNamesTest, ABodyRunsUnderItsNameFromItsFirstStep) {
  // A body that ran ahead of its naming would show only now and then, so the start is repeated
  // many times.
  for (int round = 0; round < 200; ++round) {
    std::string first, with_token, plain;
    {
      auto joined = start_named_thread(thread_names::kDictationEvents, [&first] { first = name_of(pthread_self()); });
      ASSERT_TRUE(joined) << joined.error();
      auto stoppable = start_named_thread(thread_names::kProofreader, [&with_token](std::stop_token) {
        with_token = name_of(pthread_self());
      });
      ASSERT_TRUE(stoppable) << stoppable.error();
      auto bare = start_named_thread<std::thread>(thread_names::kScreenTabEdge, [&plain] { plain = name_of(pthread_self()); });
      ASSERT_TRUE(bare) << bare.error();
      // A std::thread must be joined by hand. The strings are compared only after this block, when
      // all three threads have finished writing them.
      bare->join();
    }
    ASSERT_EQ(first, "dictation-event") << "round " << round;
    ASSERT_EQ(with_token, "proofreader") << "round " << round;
    ASSERT_EQ(plain, "screen-tab-edge") << "round " << round;
  }
}

}  // namespace
}  // namespace vx
