#include "platform/linux/webview/call_lanes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::linux_edition {
namespace {

using namespace std::chrono_literals;

// A UI thread the test drives: steps wait in a queue until the test runs them.
struct ManualUi {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> steps;

  void post(std::function<void()> step) {
    {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(step));
    }
    posted.notify_all();
  }

  // Waits until `count` steps are queued (false if that does not happen soon).
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return posted.wait_for(lock, 5s, [&] { return steps.size() >= count; });
  }

  std::size_t queued() {
    std::lock_guard lock(mutex);
    return steps.size();
  }

  void run_one() {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex);
      step = std::move(steps.front());
      steps.pop_front();
    }
    step();
  }
};

TEST(CallLanes, AFloodingWindowHoldsAnotherWindowsCallBackByAFewCallsOnly) {
  ManualUi ui;
  std::vector<std::string> ran;  // UI thread only (the test)
  CallLanes lanes([&](std::function<void()> step) { ui.post(std::move(step)); });
  const auto call = [&](std::string name) {
    return [&, name]() -> std::function<void()> { return [&, name] { ran.push_back(name); }; };
  };

  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i)
    lanes.submit("main", call("main" + std::to_string(i)));
  // The flood's lane fills its share of the UI queue and stops there.
  ASSERT_TRUE(ui.wait_for(CallLanes::kInFlight));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ui.queued(), CallLanes::kInFlight);

  lanes.submit("w1", call("w1"));
  ASSERT_TRUE(ui.wait_for(CallLanes::kInFlight + 1));
  // Run everything; the second window's call comes right after the flood's share.
  for (int done = 0; done < kFlood + 1; ++done) {
    ASSERT_TRUE(ui.wait_for(1)) << "stalled after " << done;
    ui.run_one();
  }
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kFlood + 1));
  EXPECT_EQ(ran[CallLanes::kInFlight], "w1");
  // Within a window the calls keep their order.
  ran.erase(ran.begin() + CallLanes::kInFlight);
  for (int i = 0; i < kFlood; ++i)
    ASSERT_EQ(ran[static_cast<std::size_t>(i)], "main" + std::to_string(i));
}

// Waking the reading thread costs the UI thread a context switch; a flood must not cost one
// per call. A full lane is topped up once half of its steps have run, all at once.
TEST(CallLanes, AFullLaneIsToppedUpInBatchesNotAfterEveryStep) {
  ManualUi ui;
  CallLanes lanes([&](std::function<void()> step) { ui.post(std::move(step)); });
  for (int i = 0; i < 100; ++i)
    lanes.submit("main", [] { return std::function<void()>([] {}); });
  ASSERT_TRUE(ui.wait_for(CallLanes::kInFlight));
  std::this_thread::sleep_for(50ms);  // the reading thread goes back to sleep

  for (std::size_t run = 1; run < CallLanes::kInFlight / 2; ++run)
    ui.run_one();
  std::this_thread::sleep_for(50ms);
  // The reading thread may take one more call if the first step ran before it had gone back
  // to sleep (a loaded machine); topping up after every step would have refilled them all.
  const std::size_t left = CallLanes::kInFlight - (CallLanes::kInFlight / 2 - 1);
  EXPECT_GE(ui.queued(), left);
  EXPECT_LE(ui.queued(), left + 1);

  ui.run_one();  // half have run: the lane fills up again
  ASSERT_TRUE(ui.wait_for(CallLanes::kInFlight));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ui.queued(), CallLanes::kInFlight);
}

TEST(CallLanes, CallsAnsweredWhileReadNeedNoUiStepAndDoNotHoldTheLane) {
  ManualUi ui;
  CallLanes lanes([&](std::function<void()> step) { ui.post(std::move(step)); });
  std::mutex mutex;
  std::condition_variable read_all;
  int reads = 0;
  for (int i = 0; i < 100; ++i) {
    lanes.submit("main", [&]() -> std::function<void()> {
      std::lock_guard lock(mutex);
      if (++reads == 100)
        read_all.notify_all();
      return {};
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(read_all.wait_for(lock, 5s, [&] { return reads == 100; }));
  EXPECT_EQ(ui.queued(), 0u);
}

}  // namespace
}  // namespace vantor::linux_edition
