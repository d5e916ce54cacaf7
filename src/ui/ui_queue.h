#pragma once
// The window's first-in first-out queue of callables: any thread posts, the main thread drains, woken by the post
// itself rather than by polling.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace qvlf {

// Thread: post() from any thread; take() from the main thread only. `wake` runs on the posting thread, outside the
// queue's lock, whenever a post finds the queue empty: the owner schedules one drain there (a queued call to the
// main thread), and that drain takes whatever was posted until the queue is empty again. It must not run the
// queue itself.
class UiQueue {
 public:
  explicit UiQueue(std::function<void()> wake = {});

  void post(std::function<void()> callable);
  // The head of the queue, without waiting; absent when the queue is empty.
  std::optional<std::function<void()>> take();
  bool empty() const;

 private:
  const std::function<void()> _wake;
  mutable std::mutex _lock;
  std::deque<std::function<void()>> _items;  // guarded by _lock
};

}  // namespace qvlf
