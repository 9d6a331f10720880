#include "platform/linux/application/ui_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::linux_edition {
namespace {

// Runs the default main context until `done` holds or ten seconds have passed.
template <class Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return done();
}

// WebKit hands the UI thread every message from its web processes at G_PRIORITY_HIGH_IDLE. A
// queue of ours that never empties (calls keep coming from a flooding page) must still let
// that work run, or another window's calls are never even received.
TEST(UiDispatcher, AQueueThatStaysFullLetsWebKitsMessagesThrough) {
  UiDispatcher ui;
  int tasks_run = 0;
  std::function<void()> refill = [&] {
    if (++tasks_run < 5000)
      ui.post(refill);
  };
  ui.post(refill);
  int ran_at = -1;
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      +[](gpointer data) -> gboolean {
        auto* at = static_cast<std::pair<int*, int*>*>(data);
        *at->first = *at->second;
        return G_SOURCE_REMOVE;
      },
      new std::pair<int*, int*>(&ran_at, &tasks_run),
      +[](gpointer data) { delete static_cast<std::pair<int*, int*>*>(data); });

  ASSERT_TRUE(iterate_until([&] { return ran_at >= 0; }));
  EXPECT_LT(ran_at, 100) << "the other source waited for " << ran_at << " of our tasks";
  iterate_until([&] { return tasks_run == 5000; });
  EXPECT_EQ(tasks_run, 5000);
}

// Tasks from many threads all run, each thread's in the order it posted them, and a task that
// spins a nested main loop (a modal dialog) does not hold up the tasks behind it.
TEST(UiDispatcher, KeepsEachPostersOrderAndRunsTasksBehindANestedLoop) {
  UiDispatcher ui;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // UI thread only
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ui.post([&, t, i] {
          seen[t].push_back(i);
          ++done;
        });
    });
  }

  bool behind_ran_inside = false;
  bool inside = false;
  bool behind_ran = false;
  ui.post([&] {
    inside = true;
    iterate_until([&] { return behind_ran; });  // as a dialog's own loop would
    behind_ran_inside = behind_ran;
    inside = false;
  });
  ui.post([&] { behind_ran = true; });

  for (auto& poster : posters)
    poster.join();
  ASSERT_TRUE(iterate_until([&] { return done == kThreads * kEach && behind_ran && !inside; }));
  EXPECT_TRUE(behind_ran_inside);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(UiDispatcher, RunAndWaitFromAnotherThreadReturnsTheUiThreadsResult) {
  UiDispatcher ui;
  std::atomic<bool> finished{false};
  std::thread::id ran_on;
  int result = 0;
  std::thread caller([&] {
    result = ui.run_and_wait([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    finished = true;
  });
  ASSERT_TRUE(iterate_until([&] { return finished.load(); }));
  caller.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vantor::linux_edition
