// The X server's idle time through the screensaver extension.
//
// A fresh connection per query: the scheduler asks every few seconds, and a connection kept
// open would outlive an X server restart. Xlib's I/O error path ends the process by default
// when a connection breaks mid-request; the per-display exit handler below turns that into a
// failed query instead, so a vanishing X server cannot take the daemon down.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "tavo_platform/idle.hpp"

namespace tavo_platform::idle {

namespace {

void survive_io_error(Display* /*dpy*/, void* user_data) {
  *static_cast<bool*>(user_data) = true;
}

}  // namespace

std::optional<std::chrono::nanoseconds> x11_idle(const std::string& display) {
  static std::mutex xlib;  // guards Xlib's process-wide state, not any data of ours
  std::lock_guard lock(xlib);

  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  bool broken = false;
  XSetIOErrorExitHandler(dpy, &survive_io_error, &broken);

  std::optional<std::chrono::nanoseconds> out;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(dpy, &event_base, &error_base) && !broken) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) && !broken) {
        out = idle_from_millis(info->idle);
      }
      XFree(info);
    }
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace tavo_platform::idle
