/*
 * Runs tasks through a pool and watches, under a mutex, how many run together and in what order.
 * The tests wait on a condition variable for up to 10 s until the count they expect is reached.
 */
#include "core/serve/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their thread until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most_at_once = 0;
  int finished = 0;

  // Counts itself before waiting, so `running == 3` means three tasks are held here. Once `open`
  // is set, later tasks go straight through.
  void pass() {
    std::unique_lock lock(mutex);
    ++running;
    most_at_once = std::max(most_at_once, running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    ++finished;
    changed.notify_all();
  }
};

TEST(WorkerPoolTest, RunsEveryTaskOnNoMoreThreadsThanItHas) {
  Gate gate;
  {
    WorkerPool pool(3);
    for (int i = 0; i < 50; ++i)
      pool.post([&] { gate.pass(); });
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.running == 3; }));
    EXPECT_EQ(gate.finished, 0) << "the other tasks wait for a free thread";
    gate.open = true;
    gate.changed.notify_all();
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.finished == 50; }));
  }
  // A fourth thread inside `pass()` at any moment, even after the gate opened, would have left 4
  // here.
  EXPECT_EQ(gate.most_at_once, 3);
}

TEST(WorkerPoolTest, OneThreadKeepsThePostingOrder) {
  std::vector<int> seen;
  std::mutex mutex;
  std::condition_variable done;
  // Declared after what the tasks refer to, so it is destroyed before them.
  WorkerPool pool(1);
  for (int i = 0; i < 200; ++i) {
    pool.post([&, i] {
      std::lock_guard lock(mutex);
      seen.push_back(i);
      done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return seen.size() == 200; }));
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace vantor
