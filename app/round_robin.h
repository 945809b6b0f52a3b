#pragma once
// A list of texts in random order with a current position that remembers which item last served.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class wRoundRobin {
public:
  // Replaces the items, shuffles them and moves the current position to the first.
  wRoundRobin& operator=(std::vector<std::u16string> items);

  // Calls callback with each item at most once, starting at the current position and wrapping around,
  // until it returns true. The current position is left on the last item tried.
  void forEachFrom(const std::function<bool(const std::u16string&)>& callback);

  // "[b], a, c": the items joined with ", ", the current one in brackets.
  std::u16string text() const;

  bool empty() const { return items_.empty(); }
  size_t currentIndex() const { return current_; }
  const std::vector<std::u16string>& items() const { return items_; }

private:
  std::vector<std::u16string> items_;
  size_t current_ = 0;
};
