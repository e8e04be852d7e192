// A display and a session bus for the window tests: an Xvfb server and a dbus-daemon started
// by the test process itself (when DISPLAY / the bus are not already given), stopped at exit.
// The XDG folders point into a fresh temporary folder before GIO first reads them, so the
// default applications the tests install are the ones GIO finds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavo_desktop_test {

struct Session {
  bool display = false;        // an X server answers at DISPLAY
  bool bus = false;            // DBUS_SESSION_BUS_ADDRESS names a running bus
  std::filesystem::path home;  // HOME and the XDG folders live under it
  std::string why;             // what could not be started
};

// Set up once per process (idempotent).
const Session& session();

// Runs a program with arguments and waits for it; its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

}  // namespace tavo_desktop_test
