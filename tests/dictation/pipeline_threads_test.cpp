#include "dictation/pipeline_threads.hpp"

#include <gtest/gtest.h>

#include <thread>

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
  auto threads = DictationThreads::start_recognition();
  ASSERT_TRUE(threads) << threads.error();
  auto acknowledged = std::make_shared<std::promise<void>>();
  auto answer = acknowledged->get_future();
  ASSERT_TRUE(threads->jobs().send(ShutdownRequest{acknowledged}));
  EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
  // Once it has ended, its channel takes nothing more.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (threads->jobs().send(ShutdownRequest{}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(threads->jobs().send(ShutdownRequest{}));
  threads->stop();
  EXPECT_TRUE(threads->shared() == nullptr);
  threads->stop();
}

}  // namespace
}  // namespace vx::dictation
