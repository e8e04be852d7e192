// The one executable. "--daemon" anywhere among the arguments runs the indexing service; without
// a mode the desktop application starts.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tavo_daemon/config.hpp"
#include "tavo_daemon/daemon.hpp"
#include "tavo_daemon/logging.hpp"
#include "tavo_desktop/shell.hpp"
#include "tavo_platform/log.hpp"

namespace {

void print_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int service_mode() {
  auto config = tavo_daemon::config::Config::load();
  if (!config) {
    print_stderr("sorvanta --daemon：配置错误：" + config.error().full() + "\n");
    return 2;
  }
  tavo_daemon::init_daemon_logging(*config);
  auto ran = tavo_daemon::run(std::move(*config));
  if (!ran) {
    tavo_platform::log::error("sorvanta", ran.error().full());
    print_stderr("sorvanta --daemon：" + ran.error().full() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--daemon") == 0) {
      const int status = service_mode();
      // Detached threads (a model warm-up) may still run: end without destroying statics under them.
      std::fflush(nullptr);
      ::_exit(status);
    }
  }
  return tavo_desktop::run(argc, argv);
}
