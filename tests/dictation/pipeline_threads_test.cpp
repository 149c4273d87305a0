/*
 * Tests the typed message channel between threads and the start and stop of the recognition thread
 * that reads from one. The channel tests fix what each side sees when the other closes, is
 * destroyed or is late, and the thread test uses those same rules to tell that the recognition
 * thread has ended.
 */
#include "dictation/pipeline_threads.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/pulse_daemon.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderAndTimesOut) {
  auto [sender, receiver] = Channel<int>::create();
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(sender.send(2));
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive_for(10ms), 2);
  EXPECT_EQ(receiver.receive_for(10ms).error(), ReceiveError::timeout);
}

TEST(ChannelTest, DisconnectsWhenEverySenderIsGoneAfterDraining) {
  auto [sender, receiver] = Channel<int>::create();
  {
    auto copy = sender;
    EXPECT_TRUE(copy.send(7));
    // Moving the original into the block destroys it there together with the copy, so no sender is
    // left, yet the message already sent is still delivered.
    auto gone = std::move(sender);
  }
  EXPECT_EQ(receiver.receive(), 7);
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.receive_for(1s).error(), ReceiveError::disconnected);
}

TEST(ChannelTest, CloseWakesAWaitingReceiverAndRefusesNewMessages) {
  auto [sender, receiver] = Channel<int>::create();
  // Whether the close comes before or during the wait, the receiver ends empty-handed.
  std::jthread closer([sender = sender] { sender.close(); });
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_FALSE(sender.send(1));
}

TEST(ChannelTest, ADroppedReceiverRefusesMessages) {
  auto [sender, receiver] = Channel<int>::create();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

TEST(DictationThreadsTest, ShutdownIsAcknowledgedAndStopsTheRecognitionThread) {
  auto threads = DictationThreads::start_recognition("/nonexistent/models");
  ASSERT_TRUE(threads) << threads.error();
  DictationEngine& engine = threads->engine();
  // Queued ahead of the shutdown with a model folder that does not exist, so the failed prewarm
  // must not keep the shutdown from being handled.
  ASSERT_TRUE(engine.jobs.send(recognition_command::Prewarm{"moonshine-medium"}));
  ASSERT_TRUE(engine.jobs.send(recognition_command::Shutdown{}));
  EXPECT_TRUE(test::wait_until([&] { return **engine.shutdown->acknowledged.lock(); }, 5s));
  // Once it has ended, its channel takes nothing more.
  EXPECT_TRUE(test::wait_until([&] { return !engine.jobs.send(recognition_command::Shutdown{}); }, 2s));
  EXPECT_TRUE(threads->stop());
  // Stopping again must succeed too.
  EXPECT_TRUE(threads->stop());
}

}  // namespace
}  // namespace vx::dictation
