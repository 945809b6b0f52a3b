#pragma once
// An X server of the test's own (Xvfb, Linux), on a display number it picks itself; DISPLAY names it
// while it lives.
#include <optional>
#include <string>

class VirtualDisplay {
public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool running() const { return running_; }

private:
  int server_ = 0;
  bool running_ = false;
  std::optional<std::string> previous_;
};
