// The UI thread's dispatcher: the test's main thread is the UI thread, and its message loop
// is pumped here the way the program's is.
#include "platform/windows/application/ui_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/application/message_loop.hpp"

namespace vantor::windows_edition {
namespace {

using namespace std::chrono_literals;

// Pumps the UI thread's messages until `done` or a generous limit (a hang fails the test
// instead of stopping the run).
bool pump_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 10, nullptr);  // wakes the wait now and then
  const bool finished =
      pump_until([&] { return done() || std::chrono::steady_clock::now() >= deadline; });
  ::KillTimer(nullptr, timer);
  return finished && done();
}

TEST(UiDispatcher, RunsTasksInPostingOrderFromEveryThread) {
  UiDispatcher ui;
  std::mutex mutex;
  std::vector<int> ran;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ui.post([&, t, i] {
          EXPECT_TRUE(ui.on_ui_thread());
          std::lock_guard lock(mutex);
          ran.push_back(t * kEach + i);
        });
      }
    });
  }
  for (auto& poster : posters)
    poster.join();
  ASSERT_TRUE(pump_for([&] {
    std::lock_guard lock(mutex);
    return ran.size() == kThreads * kEach;
  }));
  // Each thread's tasks in the order it posted them.
  std::vector<int> last(kThreads, -1);
  for (int value : ran) {
    const int thread = value / kEach;
    EXPECT_GT(value % kEach, last[thread]);
    last[thread] = value % kEach;
  }
}

TEST(UiDispatcher, PostNeverRunsTheTaskInline) {
  UiDispatcher ui;
  bool ran = false;
  ui.post([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pump_for([&] { return ran; }));
}

TEST(UiDispatcher, RunAndWaitFromWorkersAnswersOnTheUiThread) {
  UiDispatcher ui;
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      const int value = ui.run_and_wait([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), ui_thread);
        return i * 10;
      });
      EXPECT_EQ(value, i * 10);
      ++answered;
    });
  }
  EXPECT_TRUE(pump_for([&] { return answered == 8; }));
  for (auto& worker : workers)
    worker.join();
}

TEST(UiDispatcher, RunAndWaitOnTheUiThreadRunsDirectly) {
  UiDispatcher ui;
  // No message is pumped: waiting for a posted task here would never end.
  bool nested_ran = false;
  const int value = ui.run_and_wait([&] {
    ui.run_and_wait([&] { nested_ran = true; });
    return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(nested_ran);
}

TEST(UiDispatcher, ATaskInANestedLoopDoesNotHoldUpTheTasksBehindIt) {
  UiDispatcher ui;
  std::vector<int> order;
  bool second_ran = false;
  // The first task waits, in a nested message loop, for the second: as a window waiting
  // for its web view does.
  ui.post([&] {
    order.push_back(1);
    EXPECT_TRUE(pump_for([&] { return second_ran; }));
    order.push_back(3);
  });
  ui.post([&] {
    second_ran = true;
    order.push_back(2);
  });
  ASSERT_TRUE(pump_for([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UiDispatcher, AWorkerWaitingForAUiTaskThatWaitsForAnotherWorkerEnds) {
  UiDispatcher ui;
  // Worker A waits for a UI task that itself waits (pumping) for worker B's UI task.
  std::atomic<bool> b_posted{false};
  std::atomic<bool> a_done{false};
  std::thread a([&] {
    ui.run_and_wait([&] { EXPECT_TRUE(pump_for([&] { return b_posted.load(); })); });
    a_done = true;
  });
  std::thread b([&] {
    std::this_thread::sleep_for(50ms);
    ui.run_and_wait([&] { b_posted = true; });
  });
  EXPECT_TRUE(pump_for([&] { return a_done.load(); }));
  a.join();
  b.join();
}

TEST(MessageLoop, PumpUntilGivesUpOnQuitAndLeavesItForTheOuterLoop) {
  ::PostQuitMessage(5);
  EXPECT_FALSE(pump_until([] { return false; }));
  EXPECT_EQ(run_message_loop(), 5);
}

}  // namespace
}  // namespace vantor::windows_edition
