/*
 * Tests wRoundRobin, a list that is shuffled on each assignment and walked from a remembered item.
 * Assigning a vector puts the items in a random order and resets the current index to 0.
 * forEachFrom starts at the current item, wraps around, and stops at the first item the callback
 * accepts. The index then stays on that item, or on the last item tried if none was accepted, and
 * text() brackets the item at that index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/round_robin.h"

namespace {

std::vector<std::u16string> abc() { return {u"a", u"b", u"c"}; }

// Walks the list and records each item it is handed, accepting only the item equal to accept, so
// the returned order shows where the walk began and where it stopped.
std::vector<std::u16string> visitOrder(wRoundRobin& list, const std::u16string& accept) {
  std::vector<std::u16string> visited;
  list.forEachFrom([&](const std::u16string& item) {
    visited.push_back(item);
    return item == accept;
  });
  return visited;
}

}  // namespace

TEST(RoundRobin, AssignmentShufflesIntoEveryOrder) {
  std::set<std::vector<std::u16string>> orders;
  wRoundRobin list;
  // Three items have 3! = 6 orders; this assigns up to 2000 times until all of them have been
  // seen.
  for (int i = 0; i < 2000 && orders.size() < 6; ++i) {
    list = abc();
    EXPECT_EQ(list.currentIndex(), 0u);
    orders.insert(list.items());
  }
  EXPECT_EQ(orders.size(), 6u);
  for (auto order : orders) {
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, abc());
  }
}

TEST(RoundRobin, ForEachFromStopsAtSuccessAndRemembersIt) {
  wRoundRobin list;
  list = abc();
  const auto items = list.items();

  // A fresh assignment starts at index 0, so accepting items[1] visits items[0] and then items[1].
  EXPECT_EQ(visitOrder(list, items[1]), (std::vector{items[0], items[1]}));
  EXPECT_EQ(list.currentIndex(), 1u);

  // The next walk begins with the item that served and wraps around.
  EXPECT_EQ(visitOrder(list, u"none"), (std::vector{items[1], items[2], items[0]}));
  EXPECT_EQ(list.currentIndex(), 0u);  // the last item tried
}

TEST(RoundRobin, TextMarksTheCurrentItem) {
  wRoundRobin list;
  EXPECT_EQ(list.text(), u"");
  visitOrder(list, u"anything");  // nothing to walk
  list = abc();
  const auto items = list.items();
  EXPECT_EQ(list.text(), u"[" + items[0] + u"], " + items[1] + u", " + items[2]);
  visitOrder(list, items[2]);
  EXPECT_EQ(list.text(), items[0] + u", " + items[1] + u", [" + items[2] + u"]");
}
