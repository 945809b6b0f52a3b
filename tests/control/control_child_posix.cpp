// The X11 side of the window tests' child, apart from the tests (Xlib's macros clash with GoogleTest).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "tests/control/control_test.h"

namespace fs = std::filesystem;

namespace {

// The X11 child modes: a window of this process, as the programs we close have one.
class ChildWindow {
public:
  // _exit with 3 skips destructors and exit handlers when no display can be opened.
  ChildWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) _exit(3);
  }
  ~ChildWindow() { XCloseDisplay(display_); }

  // Each window carries this process's id in _NET_WM_PID and takes part in WM_DELETE_WINDOW, so a
  // close request arrives as a client message; a given owner makes it transient for that window.
  Window create(bool map, Window owner = None) {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 40, 40, 0, 0, 0);
    // Format 32 properties are passed to Xlib as an array of long, hence unsigned long.
    const unsigned long processId = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&processId), 1);
    Atom deleteWindow = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, window, &deleteWindow, 1);
    if (owner != None) XSetTransientForHint(display_, window, owner);
    if (map) this->map(window);
    // XSync makes sure the server holds the window and its properties before the caller reports
    // it.
    XSync(display_, False);
    return window;
  }

  void map(Window window) {
    XMapWindow(display_, window);
    XSync(display_, False);
  }

  // Writes each client message it gets and ends after the update's own one.
  [[noreturn]] void recordMessages(const fs::path& file) {
    std::string received;
    for (;;) {
      XEvent event{};
      XNextEvent(display_, &event);
      if (event.type != ClientMessage) continue;
      char* type = XGetAtomName(display_, event.xclient.message_type);
      char* first = event.xclient.message_type == XInternAtom(display_, "WM_PROTOCOLS", False)
                        ? XGetAtomName(display_, static_cast<Atom>(event.xclient.data.l[0]))
                        : nullptr;
      // Each line holds the message type, then the first data item, as an atom name for
      // WM_PROTOCOLS or as a number otherwise, then the next two items.
      received += fmt::format("{} {} {} {}\n", type, first != nullptr ? first : std::to_string(event.xclient.data.l[0]),
                              event.xclient.data.l[1], event.xclient.data.l[2]);
      XFree(type);
      if (first != nullptr) XFree(first);
      if (received.find("_ORX_WINDOW_MESSAGE") != std::string::npos) {
        writeRecord(file, received);
        _exit(0);
      }
    }
  }

private:
  Display* display_;
};

}  // namespace

void showWindows(const std::string& kind, const fs::path& file) {
  ChildWindow windows;
  if (kind == "window") {
    windows.create(true);
    windows.recordMessages(file);
  }
  if (kind == "deaf-window") {
    windows.create(true);
    writeRecord(file, "ready");
  }
  if (kind == "hidden-windows") {
    // SIGUSR1 is blocked before anything is reported, so a signal sent right after the record
    // stays pending until sigwait takes it.
    sigset_t shown;
    sigemptyset(&shown);
    sigaddset(&shown, SIGUSR1);
    sigprocmask(SIG_BLOCK, &shown, nullptr);
    // The main window stays unmapped while its transient is shown, and is mapped only after
    // SIGUSR1.
    const Window main = windows.create(false);
    windows.create(true, main);
    writeRecord(file, std::to_string(main));
    int signal = 0;
    sigwait(&shown, &signal);
    windows.map(main);
  }
  // The modes that get here keep the process and its windows alive until a signal ends it.
  for (;;) pause();
}
