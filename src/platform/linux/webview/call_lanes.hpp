#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vantor::linux_edition {

// Where calls from pages wait between their arrival and their command: one lane per
// window, which take turns. A call is first read on the lanes' own thread (its argument
// parsed, its body adopted), then dispatched on the UI thread; a lane has at most
// `kInFlight` calls waiting for the UI thread at a time, so a page that floods the shell
// with calls fills only its own lane, and a call from another window waits behind a few of
// them at most, not behind the whole flood. Within a lane calls keep their order.
//
// Threads: submit from any thread; the read step runs on the lanes' thread, the step it
// returns on the UI thread through `post_to_ui`. Destroying the lanes drops the calls that
// wait and joins the thread; it must not happen on the UI thread while a step is posted.
class CallLanes {
 public:
  // Runs on the lanes' thread; returns the step for the UI thread, or nothing when the
  // call was answered already.
  using Read = std::function<std::function<void()>()>;
  using PostToUi = std::function<void(std::function<void()>)>;

  static constexpr std::size_t kInFlight = 8;

  explicit CallLanes(PostToUi post_to_ui);
  ~CallLanes();
  CallLanes(const CallLanes&) = delete;
  CallLanes& operator=(const CallLanes&) = delete;

  void submit(const std::string& lane, Read read);

 private:
  struct Lane {
    std::deque<Read> waiting;
    std::size_t at_ui = 0;  // steps posted to the UI thread, not yet run
  };

  void work();
  void step_done(const std::string& lane);
  // Under the lock: the next lane after `last_` with a call it may read now.
  std::map<std::string, Lane>::iterator next_ready();

  PostToUi post_to_ui_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Lane> lanes_;
  std::string last_;  // the lane served last; the next turn goes to the one after it
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantor::linux_edition
