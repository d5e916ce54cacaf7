#include "ui/ui_queue.h"

#include <utility>

namespace qvlf {

UiQueue::UiQueue(std::function<void()> wake) : _wake(std::move(wake)) {}

void UiQueue::post(std::function<void()> callable) {
  bool was_empty = false;
  {
    std::lock_guard lock(_lock);
    was_empty = _items.empty();
    _items.push_back(std::move(callable));
  }
  // A queue that held something already has a drain on its way, which runs until the queue is empty.
  if (was_empty && _wake) _wake();
}

std::optional<std::function<void()>> UiQueue::take() {
  std::lock_guard lock(_lock);
  if (_items.empty()) return std::nullopt;
  std::function<void()> head = std::move(_items.front());
  _items.pop_front();
  return head;
}

bool UiQueue::empty() const {
  std::lock_guard lock(_lock);
  return _items.empty();
}

}  // namespace qvlf
