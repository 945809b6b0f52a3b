/*
 * Keeps a shuffled list of texts and a current position. forEachFrom offers the items to a
 * callback from that position onward, wrapping around, and text shows the list with the current
 * item in brackets.
 */
#include "app/round_robin.h"

#include "support/random.h"

wRoundRobin& wRoundRobin::operator=(std::vector<std::u16string> items) {
  items_ = std::move(items);
  shuffleItems(items_);
  current_ = 0;
  return *this;
}

void wRoundRobin::forEachFrom(const std::function<bool(const std::u16string&)>& callback) {
  size_t position = current_;
  // An empty list runs no iteration, so the modulo below never divides by zero; with three items
  // and position 2, the order tried is 2, 0, 1.
  for (size_t tried = 0; tried < items_.size(); ++tried) {
    current_ = position;
    if (callback(items_[position])) return;
    position = (position + 1) % items_.size();
  }
}

std::u16string wRoundRobin::text() const {
  std::u16string text;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += u", ";
    text += i == current_ ? u"[" + items_[i] + u"]" : items_[i];
  }
  return text;
}
