#include "ui/ui_queue.h"

#include <utility>

namespace qvlf {

void UiQueue::post(std::function<void()> callable) {
  std::lock_guard lock(_lock);
  _items.push_back(std::move(callable));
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
