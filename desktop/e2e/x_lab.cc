// Kept apart: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace ostrelid::e2e {

// Asks the window to close by the message a window manager sends, so its program can run its own
// close handling; true means only that the request was queued.
bool close_window(const std::string& display, const std::string& id) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  // Base 16 takes the id with or without "0x": "0x1a" gives 26.
  const Window window = std::strtoul(id.c_str(), nullptr, 16);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty mask the event goes to the client that created the window.
  const int sent = XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
  return sent != 0;
}

}  // namespace ostrelid::e2e
