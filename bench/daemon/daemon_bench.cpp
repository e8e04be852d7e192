// Round trips of the service's socket and its start and stop, against the real executable, beside
// the same frames served in this process over socketpairs (no accept, no file system).
//
// Round trips: "hello" then "warm" (answered by the dispatcher itself, so the figures are the
// socket server's own cost). Per connection: connect + hello + one request + close, as the
// desktop does; kept: one connection per client, requests back to back. 1 and 64 clients, about
// two seconds each; latency per request (p50, p95) and requests per second over all clients.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo_daemon/launch.hpp"
#include "tavo_daemon/server.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_test/child_process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Figures {
  std::vector<double> latencies_us;
  double seconds = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void print(const char* name, int clients, Figures f) {
  const double n = static_cast<double>(f.latencies_us.size());
  std::printf("%-34s %3d clients  %9.0f req/s  p50 %8.1f us  p95 %8.1f us\n", name, clients, n / f.seconds,
              percentile(f.latencies_us, 0.5), percentile(f.latencies_us, 0.95));
}

bool exchange(tavo_ipc::UnixStream& s, std::uint64_t id, tavo_ipc::RequestBody body) {
  if (!tavo_ipc::write_frame(s, tavo_ipc::Request{id, std::move(body)})) return false;
  auto r = tavo_ipc::read_frame<tavo_ipc::Response>(s);
  return r && r->id == id;
}

// Runs `one` (one timed request; false ends that client) on `clients` threads for `duration`.
Figures drive(int clients, std::chrono::milliseconds duration,
              const std::function<std::function<bool()>(int)>& make_client) {
  Figures f;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto one = make_client(c);
      std::vector<double> mine;
      while (Clock::now() - start < duration) {
        const auto t0 = Clock::now();
        if (!one()) break;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard l(m);
      f.latencies_us.insert(f.latencies_us.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

class Service {
 public:
  Service(const fs::path& exe, const fs::path& home) : home_(home) {
    started_ = Clock::now();
    pid_ = tavo_test::spawn({exe.string(), "--daemon"},
                            {{"XDG_DATA_HOME", (home / "data").string()}, {"TAVO_ROOTS", ""}},
                            home / "stderr.txt");
  }
  fs::path socket() const { return home_ / "data" / "Sorvanta" / "tavo.sock"; }
  // Seconds from the start until the log says Ready.
  double wait_ready() {
    const fs::path log = home_ / "data" / "Sorvanta" / "zirividud.log";
    while (Clock::now() - started_ < 20s) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("state=Ready") != std::string::npos)
        return std::chrono::duration<double>(Clock::now() - started_).count();
      std::this_thread::sleep_for(1ms);
    }
    return -1;
  }
  // Seconds from SIGTERM to the end of the process.
  double stop() {
    const auto t0 = Clock::now();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

fs::path temp_home() {
  std::string tmpl = (fs::temp_directory_path() / "tavo-daemon-bench-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path exe = argc > 1 ? fs::path(argv[1]) : fs::path(TAVO_SORVANTA_EXE);
  tavo_platform::log::set_level(tavo_platform::log::Level::warn);
  const auto duration = 2000ms;

  // Start and stop, five times each (a fresh data folder: the first start creates the database).
  std::vector<double> ready, stop;
  for (int i = 0; i < 5; ++i) {
    const fs::path home = temp_home();
    Service s(exe, home);
    ready.push_back(s.wait_ready());
    stop.push_back(s.stop());
    fs::remove_all(home);
  }
  std::printf("start to Ready (new database)       median %6.1f ms  max %6.1f ms\n",
              percentile(ready, 0.5) * 1e3, percentile(ready, 1.0) * 1e3);
  std::printf("SIGTERM to exit                     median %6.1f ms  max %6.1f ms\n",
              percentile(stop, 0.5) * 1e3, percentile(stop, 1.0) * 1e3);

  const fs::path home = temp_home();
  Service service(exe, home);
  service.wait_ready();
  const fs::path socket = service.socket();
  for (int clients : {1, 64}) {
    print("service, connection per request", clients, drive(clients, duration, [&](int) {
            return [&] {
              auto s = tavo_ipc::UnixStream::connect(socket);
              return s && exchange(*s, 1, tavo_ipc::request::Hello{"tavo-desktop", 1}) &&
                     exchange(*s, 2, tavo_ipc::request::Warm{});
            };
          }));
    print("service, kept connection", clients, drive(clients, duration, [&](int) {
            auto s = std::make_shared<tavo_ipc::UnixStream>(tavo_ipc::UnixStream(-1));
            if (auto c = tavo_ipc::UnixStream::connect(socket)) *s = std::move(*c);
            exchange(*s, 1, tavo_ipc::request::Hello{"tavo-desktop", 1});
            auto id = std::make_shared<std::uint64_t>(2);
            return [s, id] { return exchange(*s, (*id)++, tavo_ipc::request::Warm{}); };
          }));
  }
  service.stop();

  // The same frames over socketpairs, served by the connection loop in this process.
  auto store = tavo_core::store::sqlite::SqliteStore::open(home / "inproc.db");
  if (!store) return 1;
  tavo_daemon::config::Config config;
  config.db = home / "inproc.db";
  tavo_daemon::Shared shared(config, std::move(*store));
  std::mutex threads_mutex;
  std::vector<std::thread> servers;
  const auto serve_pair = [&]() -> std::shared_ptr<tavo_ipc::UnixStream> {
    auto pair = tavo_ipc::UnixStream::pair();
    std::lock_guard l(threads_mutex);
    servers.emplace_back([&shared, s = std::move(pair->second)]() mutable {
      (void)tavo_daemon::server::connection(shared, std::move(s));
    });
    return std::make_shared<tavo_ipc::UnixStream>(std::move(pair->first));
  };
  for (int clients : {1, 64}) {
    print("in process, connection per request", clients, drive(clients, duration, [&](int) {
            return [&] {
              auto s = serve_pair();
              return exchange(*s, 1, tavo_ipc::request::Hello{"tavo-desktop", 1}) &&
                     exchange(*s, 2, tavo_ipc::request::Warm{});
            };
          }));
    print("in process, kept connection", clients, drive(clients, duration, [&](int) {
            auto s = serve_pair();
            exchange(*s, 1, tavo_ipc::request::Hello{"tavo-desktop", 1});
            auto id = std::make_shared<std::uint64_t>(2);
            return [s, id] { return exchange(*s, (*id)++, tavo_ipc::request::Warm{}); };
          }));
  }
  for (auto& t : servers) t.join();
  fs::remove_all(home);
  return 0;
}
