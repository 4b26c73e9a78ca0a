/*
 * Checks how the channel's end of stream follows from sender lifetimes. receive() hands out queued
 * values first and gives nullopt once no sender is left, so a test has to drop the original sender
 * before it reads to the end.
 */
#include "audio/chunk_channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace audio {
namespace {

TEST(Channel, DeliversQueuedValuesThenClosesWithTheLastSender) {
  auto [sender, receiver] = make_channel<int>();
  {
    Sender<int> second = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(second.send(2));
  }
  {
    Sender<int> gone = std::move(sender);  // a moved-from sender holds nothing
  }
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

TEST(Channel, ManySendersOnThreadsLoseNothing) {
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s = sender, t] {
      for (int i = 0; i < 1000; ++i) s.send(t * 1000 + i);
    });
  }
  { auto last = std::move(sender); }
  long long sum = 0;
  int count = 0;
  while (auto v = receiver.receive()) {
    sum += *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4000);
  // The sent values t * 1000 + i cover 0 to 3999 once each, which sums to 7998000; the sum notices
  // a wrong value that the count alone would miss.
  EXPECT_EQ(sum, 3999LL * 4000 / 2);
}

}  // namespace
}  // namespace audio
