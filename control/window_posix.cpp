// Windows on Linux are those of the X11 display, reached through libX11 loaded at run time, so the
// updater runs the same on machines without X.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

#include "control/control.h"
#include "control/control_native.h"

namespace {

struct Xlib {
  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XDefaultRootWindow) defaultRootWindow = nullptr;
  decltype(&XInternAtom) internAtom = nullptr;
  decltype(&XQueryTree) queryTree = nullptr;
  decltype(&XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&XGetWindowAttributes) getWindowAttributes = nullptr;
  decltype(&XSendEvent) sendEvent = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XSetErrorHandler) setErrorHandler = nullptr;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Loaded once and kept for the life of the process; null when libX11 is not installed.
const Xlib* xlib() {
  static const Xlib* const loaded = []() -> const Xlib* {
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Xlib x;
    const bool complete =
        bind(library, "XOpenDisplay", x.openDisplay) && bind(library, "XCloseDisplay", x.closeDisplay) &&
        bind(library, "XDefaultRootWindow", x.defaultRootWindow) && bind(library, "XInternAtom", x.internAtom) &&
        bind(library, "XQueryTree", x.queryTree) && bind(library, "XGetWindowProperty", x.getWindowProperty) &&
        bind(library, "XGetWindowAttributes", x.getWindowAttributes) && bind(library, "XSendEvent", x.sendEvent) &&
        bind(library, "XSync", x.sync) && bind(library, "XFree", x.free) &&
        bind(library, "XSetErrorHandler", x.setErrorHandler);
    return complete ? &x : nullptr;
  }();
  return loaded;
}

// Windows of other clients can vanish at any moment; the default handler would end the process on
// the BadWindow that follows.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// A connection to the display named by DISPLAY, for one operation.
class Connection {
public:
  Connection() : x_(xlib()) {
    const char* name = getenv("DISPLAY");
    if (x_ == nullptr || name == nullptr || *name == '\0') return;
    display_ = x_->openDisplay(name);
    if (display_ != nullptr) previousHandler_ = x_->setErrorHandler(ignoreError);
  }
  ~Connection() {
    if (display_ == nullptr) return;
    x_->sync(display_, False);
    x_->setErrorHandler(previousHandler_);
    x_->closeDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  const Xlib& x() const { return *x_; }
  Display* display() const { return display_; }

private:
  const Xlib* x_;
  Display* display_ = nullptr;
  XErrorHandler previousHandler_ = nullptr;
};

// A window property's type, format and length, and its first item when it holds format-32 items (which
// Xlib hands out as longs).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long first = 0;
};

Property readProperty(const Connection& connection, Window window, Atom name, Atom type) {
  Property property;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  if (connection.x().getWindowProperty(connection.display(), window, name, 0, 1, False, type, &property.type,
                                       &property.format, &property.count, &left, &data) != Success) {
    return {};
  }
  if (data == nullptr) return property;
  if (property.format == 32 && property.count > 0) property.first = *reinterpret_cast<unsigned long*>(data);
  connection.x().free(data);
  return property;
}

// The process id in the window's _NET_WM_PID; 0 when it has none.
unsigned long processOf(const Connection& connection, Window window, Atom processAtom) {
  const Property property = readProperty(connection, window, processAtom, XA_CARDINAL);
  return property.type == XA_CARDINAL && property.format == 32 && property.count == 1 ? property.first : 0;
}

bool hasOwner(const Connection& connection, Window window) {
  return readProperty(connection, window, XA_WM_TRANSIENT_FOR, AnyPropertyType).type != None;
}

bool isViewable(const Connection& connection, Window window) {
  XWindowAttributes attributes{};
  return connection.x().getWindowAttributes(connection.display(), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// Window managers put each client's top-level window into a frame of their own, a level or two
// below the root; a window carrying _NET_WM_PID is a client's top level and is not searched below.
constexpr int kFrameDepth = 3;

Window searchTopLevels(const Connection& connection, Window parent, Atom processAtom, uint32_t processId,
                       int depth) {
  Window root = None;
  Window parentOfParent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (connection.x().queryTree(connection.display(), parent, &root, &parentOfParent, &children, &count) == 0) {
    return None;
  }
  Window found = None;
  // The children come bottom first; windows are enumerated from the top.
  for (unsigned int index = count; index-- > 0 && found == None;) {
    const Window child = children[index];
    const unsigned long owner = processOf(connection, child, processAtom);
    if (owner == 0) {
      if (depth + 1 < kFrameDepth) found = searchTopLevels(connection, child, processAtom, processId, depth + 1);
    } else if (owner == processId && isViewable(connection, child) && !hasOwner(connection, child)) {
      found = child;
    }
  }
  if (children != nullptr) connection.x().free(children);
  return found;
}

void sendClientMessage(const Connection& connection, Window window, Atom type, long first, long second,
                       long third) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  event.xclient.data.l[2] = third;
  connection.x().sendEvent(connection.display(), window, False, NoEventMask, &event);
}

}  // namespace

wNativeWindow findMainWindow(uint32_t processId) {
  const Connection connection;
  if (!connection) return kNoWindow;
  const Atom processAtom = connection.x().internAtom(connection.display(), "_NET_WM_PID", True);
  if (processAtom == None) return kNoWindow;
  return searchTopLevels(connection, connection.x().defaultRootWindow(connection.display()), processAtom, processId,
                         0);
}

void postCloseMessages(wNativeWindow window) {
  if (window == kNoWindow) return;
  const Connection connection;
  if (!connection) return;
  const auto atom = [&](const char* name) { return connection.x().internAtom(connection.display(), name, False); };
  sendClientMessage(connection, window, atom("WM_PROTOCOLS"), static_cast<long>(atom("WM_DELETE_WINDOW")),
                    CurrentTime, 0);
  sendClientMessage(connection, window, atom("_ORX_WINDOW_MESSAGE"), kUpdateCloseMessage, 0, 0);
}
