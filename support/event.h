#pragma once
// A manual-reset event (a Win32 event on Windows). Failing calls throw the last-error code.
#include <cstdint>
#include <memory>

class wEvent {
public:
  wEvent();  // unnamed, manual reset, not signalled
  ~wEvent();
  wEvent(const wEvent&) = delete;
  wEvent& operator=(const wEvent&) = delete;

  void set();
  void reset();
  void wait();                        // without a time limit
  bool waitFor(uint32_t milliseconds);  // false on time-out

private:
  struct State;
  std::unique_ptr<State> state_;
};
