/*
 * Checks WorkerPool and Channel: three workers return each of twenty jobs' results through their
 * futures, a channel delivers messages in send order and still hands over queued ones after close
 * before ending, sends after close are refused, and a receive given a stop token returns empty
 * once stop is requested.
 */
#include "bramble/core/concurrency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using bramble::core::Channel;
using bramble::core::WorkerPool;

TEST(WorkerPool, RunsJobsAndReturnsTheirResults) {
  WorkerPool pool(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
}

TEST(Channel, KeepsSendOrderAndDrainsAfterClose) {
  Channel<int> channel;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) channel.send(i);
    channel.close();
  });
  int expected = 0;
  while (auto message = channel.receive()) EXPECT_EQ(*message, expected++);
  EXPECT_EQ(expected, 100);
  // Sending after close returns false.
  EXPECT_FALSE(channel.send(7));
}

TEST(Channel, ReceiveReturnsWhenStopIsRequested) {
  Channel<int> channel;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(channel.receive(stop.get_token()).has_value());
}
