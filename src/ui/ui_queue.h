#pragma once
// The window's first-in first-out queue of callables: any thread posts, the main thread drains.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace qvlf {

class UiQueue {  // Thread: post() from any thread; take() from the main thread only.
 public:
  void post(std::function<void()> callable);
  // The head of the queue, without waiting; absent when the queue is empty.
  std::optional<std::function<void()>> take();
  bool empty() const;

 private:
  mutable std::mutex _lock;
  std::deque<std::function<void()>> _items;  // guarded by _lock
};

}  // namespace qvlf
