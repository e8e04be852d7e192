// Round trips of "status" and "search" over the service's HTTP interface and over its socket, one
// connection per request on both, against the real executable (see README.md).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_ipc/message.hpp"
#include "tavo_ipc/socket.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_test/child_process.hpp"

namespace fs = std::filesystem;
namespace rq = tavo_ipc::request;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// `seconds` is the wall time of the whole drive, not the sum of the latencies, so dividing the
// request count by it gives the joint rate of all clients.
struct Figures {
  std::vector<double> latencies_us;
  double seconds = 0;
};

// Sorts the caller's vector in place and truncates the index: with 100 samples p50 is element 49
// and p95 element 94. An empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Takes the figures by value, so the sorting in percentile works on a copy. `first_answer` is
// shown beside the numbers to reveal what kind of answer was being timed, as an error reply also
// counts as a request.
void print(const std::string& name, int clients, Figures f, const std::string& first_answer) {
  const double n = static_cast<double>(f.latencies_us.size());
  std::printf("%-24s %3d clients  %8.0f req/s  p50 %8.1f us  p95 %8.1f us  (%s)\n", name.c_str(), clients,
              n / f.seconds, percentile(f.latencies_us, 0.5), percentile(f.latencies_us, 0.95),
              first_answer.c_str());
}

// Runs `one` (one timed request; false ends that client) on `clients` threads for `duration`.
Figures drive(int clients, std::chrono::milliseconds duration, const std::function<bool()>& one) {
  // `one` is called from all threads at once and must be thread-safe. The deadline is checked
  // before each request, so one already under way is finished and counted; `seconds` is taken
  // after the join and includes that overrun. Latencies are merged after the loop to keep the lock
  // out of the timed part.
  Figures f;
  std::mutex m;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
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

using tavo_test::read_text;

class Service {
 public:
  // Port 0 lets the system pick a free port, which wait_ready then learns from the service's log.
  Service(const fs::path& exe, const fs::path& home, const fs::path& root) : home_(home) {
    pid_ = tavo_test::spawn({exe.string(), "--daemon"},
                            {{"XDG_DATA_HOME", (home / "data").string()},
                             {"TAVO_ROOTS", root.string()},
                             {"TAVO_HTTP", "1"},
                             {"TAVO_HTTP_PORT", "0"}},
                            home / "stderr.txt");
  }
  fs::path data() const { return home_ / "data" / "Sorvanta"; }
  // The HTTP port once the service is Ready; 0 when it never got there.
  std::uint16_t wait_ready() {
    const auto started = Clock::now();
    // Must match the service's log text exactly; if that wording changes, wait_ready runs into its
    // 60 s limit and returns 0.
    const std::string mark = "本地 HTTP 接口已开启 addr=";
    while (Clock::now() - started < 60s) {
      const std::string log = read_text(data() / "zirividud.log");
      const auto at = log.find(mark);
      if (at != std::string::npos && log.find("state=Ready") != std::string::npos) {
        const std::string addr = log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
        return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  // No destructor does this, so each way out of main after the start has to call it, and once
  // only, since the process id is given up by waitpid.
  void stop() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
};

// One HTTP exchange on a new connection; the answer's status (0 on failure).
int http_round_trip(std::uint16_t port, const std::string& request) {
  // The timed exchange includes making the connection. A failed connect or a short send leaves the
  // status at 0, and MSG_NOSIGNAL turns a connection closed by the peer into an error return
  // instead of a SIGPIPE.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buf[65536];
    // Reads until the peer closes, without looking at Content-Length. This relies on the server
    // closing the connection after its answer.
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    // The status code is the three characters after the nine of "HTTP/1.1 ": "HTTP/1.1 200 OK"
    // gives 200.
    if (answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0) status = std::stoi(answer.substr(9, 3));
  }
  ::close(fd);
  return status;
}

// One socket exchange on a new connection: hello, the request; "ok", the error's code, or "".
std::string socket_round_trip(const fs::path& socket, const tavo_ipc::RequestBody& body) {
  auto s = tavo_ipc::UnixStream::connect(socket);
  if (!s) return "";
  if (!tavo_ipc::write_frame(*s, tavo_ipc::Request{1, rq::Hello{"tavo-mcp", 1}})) return "";
  // The answer to the hello has to be read first, or it would be taken for the answer to request
  // 2. Its content is not examined.
  if (!tavo_ipc::read_frame<tavo_ipc::Response>(*s)) return "";
  if (!tavo_ipc::write_frame(*s, tavo_ipc::Request{2, body})) return "";
  auto r = tavo_ipc::read_frame<tavo_ipc::Response>(*s);
  if (!r) return "";
  if (const auto* e = std::get_if<tavo_ipc::IpcError>(&r->body)) return e->code;
  return "ok";
}

fs::path temp_home() {
  // mkdtemp replaces the X's in place, so it needs a writable string that is then returned as the
  // path.
  std::string tmpl = (fs::temp_directory_path() / "tavo-http-bench-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// A folder of small text notes, so that "search" has something to find once the service indexes.
void make_root(const fs::path& root) {
  fs::create_directories(root);
  const char* words[] = {"budget", "travel", "garden", "invoice", "recipe", "meeting", "report", "holiday"};
  for (int i = 0; i < 300; ++i) {
    std::ofstream out(root / ("note-" + std::to_string(i) + ".txt"));
    for (int line = 0; line < 20; ++line)
      out << "Note " << i << " line " << line << ": the " << words[(i + line) % 8] << " plan for week "
          << line << " and the " << words[(i * 3 + line) % 8] << " list.\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path exe = argc > 1 ? fs::path(argv[1]) : fs::path(TAVO_SORVANTA_EXE);
  tavo_platform::log::set_level(tavo_platform::log::Level::warn);
  const auto duration = 2000ms;

  const fs::path home = temp_home();
  make_root(home / "notes");
  // The notes exist before the service starts, so its first indexing pass can find them.
  Service service(exe, home, home / "notes");
  const std::uint16_t port = service.wait_ready();
  // The home folder is kept in this case, so the error output named in the message can still be
  // read.
  if (port == 0) {
    std::fprintf(stderr, "the service did not become ready; see %s\n", (home / "stderr.txt").c_str());
    service.stop();
    return 1;
  }
  std::this_thread::sleep_for(3s);  // let the first indexing pass settle
  const std::string token = read_text(service.data() / "http.token");
  const fs::path socket = service.data() / "tavo.sock";

  const std::vector<std::pair<std::string, tavo_ipc::RequestBody>> kinds = {
      {"status", rq::Status{}}, {"search", rq::Search{"budget plan", {}, 10}}};
  for (const auto& [name, body] : kinds) {
    // The request is built once and shared read-only by all client threads. Content-Length is the
    // byte count of the JSON body.
    const std::string json = tavo_ipc::to_json_bytes(body);
    const std::string request =
        "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
        token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
        "\r\n\r\n" + json;
    // One untimed exchange on each path supplies the answer printed with the rows.
    const std::string http_first = "HTTP " + std::to_string(http_round_trip(port, request));
    const std::string socket_first = "socket " + socket_round_trip(socket, body);
    // Both paths are measured one after the other at each client count. Two kinds, two counts and
    // two paths of 2 s each make about 16 s in total.
    for (int clients : {1, 16}) {
      print("http   " + name, clients,
            drive(clients, duration, [&] { return http_round_trip(port, request) != 0; }), http_first);
      print("socket " + name, clients,
            drive(clients, duration, [&] { return !socket_round_trip(socket, body).empty(); }), socket_first);
    }
  }
  // The service has to be gone before its home folder is removed, as it keeps its data there.
  service.stop();
  fs::remove_all(home);
  return 0;
}
