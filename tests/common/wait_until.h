#pragma once
// Waits for a condition that another thread makes true, polling; false only if it never comes.
#include <chrono>
#include <thread>

template <typename Condition>
bool waitUntil(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
