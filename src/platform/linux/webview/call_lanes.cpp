#include "platform/linux/webview/call_lanes.hpp"

#include <utility>

namespace vantor::linux_edition {

CallLanes::CallLanes(PostToUi post_to_ui)
    : post_to_ui_(std::move(post_to_ui)), thread_([this] { work(); }) {}

CallLanes::~CallLanes() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lanes_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void CallLanes::submit(const std::string& lane, Read read) {
  {
    std::lock_guard lock(mutex_);
    lanes_[lane].waiting.push_back(std::move(read));
  }
  wake_.notify_one();
}

std::map<std::string, CallLanes::Lane>::iterator CallLanes::next_ready() {
  const auto ready = [](const Lane& lane) {
    return !lane.waiting.empty() && lane.at_ui < kInFlight;
  };
  // Round robin in label order, starting after the lane served last.
  for (auto it = lanes_.upper_bound(last_); it != lanes_.end(); ++it) {
    if (ready(it->second))
      return it;
  }
  for (auto it = lanes_.begin(); it != lanes_.end() && it->first <= last_; ++it) {
    if (ready(it->second))
      return it;
  }
  return lanes_.end();
}

void CallLanes::work() {
  for (;;) {
    std::string label;
    Read read;
    {
      std::unique_lock lock(mutex_);
      auto it = lanes_.end();
      wake_.wait(lock, [&] { return stopping_ || (it = next_ready()) != lanes_.end(); });
      if (stopping_)
        return;
      label = it->first;
      read = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      ++it->second.at_ui;
      last_ = label;
    }
    std::function<void()> step = read();
    if (!step) {
      step_done(label);
      continue;
    }
    post_to_ui_([this, label, step = std::move(step)] {
      step();
      step_done(label);
    });
  }
}

void CallLanes::step_done(const std::string& label) {
  bool refill = false;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(label);
    if (it == lanes_.end())
      return;
    Lane& lane = it->second;
    --lane.at_ui;
    // A full lane is topped up once half its steps have run, not after every step: the
    // thread then reads several calls per wake-up, where waking it for each call of a
    // flood cost the UI thread a context switch per call.
    refill = !lane.waiting.empty() && lane.at_ui == kInFlight / 2;
    // An idle lane is forgotten, so closed windows leave nothing behind.
    if (lane.at_ui == 0 && lane.waiting.empty())
      lanes_.erase(it);
  }
  if (refill)
    wake_.notify_one();
}

}  // namespace vantor::linux_edition
