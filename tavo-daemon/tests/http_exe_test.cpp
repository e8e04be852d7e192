// The HTTP interface of the real executable, over raw TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "daemon_process.hpp"
#include "http_client.hpp"
#include "tavo_daemon/http.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_ipc/response.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rq = tavo_ipc::request;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavo_daemon_test::body_of;
using tavo_daemon_test::DaemonProcess;
using tavo_daemon_test::eventually;
using tavo_daemon_test::HttpAnswer;
using tavo_daemon_test::read_text;
using tavo_daemon_test::rpc_request;
using tavo_daemon_test::TcpClient;

// Runs the real daemon in a directory of its own and talks to it over TCP. start() launches the
// process, follows its log and returns the port. A test stores that in `port` and the token in
// `token_text` before it calls send(), with(), host() or auth(), because these read the two fields
// and do not fill them.
class HttpExe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which is why start() has to read the real one from
    // the log. The debug level matters to the test that searches the log for the token.
    env = {{"XDG_DATA_HOME", (dir / "data").string()},
           {"HOME", (dir / "home").string()},
           {"TAVO_ROOTS", ""},
           {"TAVO_HTTP", "1"},
           {"TAVO_HTTP_PORT", "0"},
           {"TAVO_LOG", "debug"}};
    fs::create_directories(dir / "home");
  }
  fs::path data() const { return dir / "data" / "Sorvanta"; }
  fs::path log() const { return data() / "zirividud.log"; }
  // Gives the whole text of the file, so a line end in it would be part of the result. It is of
  // use once the service has written the file, that is after start().
  std::string token() const { return read_text(data() / "http.token"); }
  // Starts the service and waits until its log shows `state`; the port of its HTTP address.
  std::uint16_t start(const std::string& state = "Ready") {
    service = std::make_unique<DaemonProcess>(env, dir / "stderr.txt");
    // A state that does not show up in time becomes port 0, which each caller refuses with
    // ASSERT_NE or ASSERT_EQ, so a failed start ends the test before a request is sent.
    if (!eventually([&] { return read_text(log()).find("state=" + state) != std::string::npos; })) return 0;
    const std::string text = read_text(log());
    const std::string mark = "本地 HTTP 接口已开启 addr=";
    const auto at = text.rfind(mark);
    if (at == std::string::npos) return 0;
    const auto end = text.find('\n', at);
    return tavo_daemon_test::port_of(text.substr(at + mark.size(), end - at - mark.size()));
  }
  std::optional<HttpAnswer> send(const std::string& bytes) {
    // Each request gets a new connection, since the service closes a connection after its answer.
    TcpClient c(port);
    return c.exchange(bytes);
  }
  // A request with the given lines between the request line and the blank line.
  std::optional<HttpAnswer> with(const std::string& request_line, const std::string& lines,
                                 const std::string& body = "") {
    // Content-Length is added after `lines`, each of which must bring its own "\r\n". It counts as
    // one more header line, and because the last one wins it would override a length in `lines`;
    // cases about odd lengths therefore build their bytes and call send().
    return send(request_line + "\r\n" + lines + "Content-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  }
  std::string auth() const { return "Authorization: Bearer " + token_text + "\r\n"; }
  std::string host() const { return "Host: localhost:" + std::to_string(port) + "\r\n"; }

  // Declared first, so destroyed last: the process object goes before the directory that holds its
  // data and log.
  tavo_test::TempDir dir;
  std::map<std::string, std::string> env;
  std::unique_ptr<DaemonProcess> service;
  std::uint16_t port = 0;
  std::string token_text;
};

const std::string kPost = "POST /v1/rpc HTTP/1.1";

// One service takes all the requests in turn, so a later case also shows that the refusals before
// it left the service working.
TEST_F(HttpExe, AnswersEachCheckInItsOrder) {
  // An owner-only token file of 40 characters and a line end is adopted.
  fs::create_directories(data());
  // Four characters and 36 more make 40, a length that differs from the 64 of a token the service
  // makes itself.
  const std::string forty = "tok-" + std::string(36, 'Q');
  { std::ofstream(data() / "http.token") << forty << "\n"; }
  ::chmod((data() / "http.token").c_str(), 0400);
  // This text is compared again at the end of the test: neither the start nor the refused
  // set_settings may rewrite the file.
  const std::string config = "# mine\n[http]\nport = 1\n";
  { std::ofstream(data() / "config.toml") << config; }
  port = start();
  ASSERT_NE(port, 0) << read_text(log()) << read_text(dir / "stderr.txt");
  // Taken from the string and not from token(), which would include the file's line end and break
  // the Authorization line.
  token_text = forty;
  // The file was 0400 before the start, so reading 0600 here shows that adoption also sets the
  // mode.
  EXPECT_EQ(fs::status(data() / "http.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string hello = body_of(rq::Hello{"x", 1});
  // The expected bytes hold the service's name and version, so a new version has to be entered
  // here too.
  const std::string ack = tavo_ipc::to_json_bytes(
      tavo_ipc::ResponseBody(tavo_ipc::response::HelloAck{"zirividud 1.0.2", 1, true}));
  const std::string ok = tavo_ipc::to_json_bytes(tavo_ipc::ResponseBody(tavo_ipc::response::Ok{}));
  // `answer` is filled while the table is built, so the requests have already been made when the
  // loop below compares them.
  struct Case {
    std::string name;
    std::optional<HttpAnswer> answer;
    int status;
    std::string body;  // empty: not compared
  };
  // Refusals are compared as whole texts, so a change in the key order, the wording or the spacing
  // of the JSON fails the test.
  const std::string host_refused = R"({"code":"access_denied","message":"Host 不允许","retryable":false})";
  const std::string unauthorized =
      R"({"code":"unauthorized","message":"需要 bearer token","retryable":false})";
  const std::string no_path = R"({"code":"not_found","message":"没有这个路径","retryable":false})";
  const std::string bad_head = R"({"code":"invalid_request","message":"请求头无效","retryable":false})";
  const std::string too_large = R"({"code":"invalid_request","message":"请求体太大","retryable":false})";
  const std::string management =
      R"({"code":"access_denied","message":"管理类请求只能经 Unix socket","retryable":false})";
  std::string lines63, lines64;
  for (int i = 0; i < 62; ++i) lines63 += "X-" + std::to_string(i) + ": v\r\n";  // + Host + Authorization
  lines64 = lines63 + "X-last: v\r\n";
  // 63 header lines with Content-Length: 60 others.
  std::string lines63_with_length;
  // 60 fillers with Host, Authorization and the Content-Length that with() adds make 63 header
  // lines, the most a head may have.
  for (int i = 0; i < 60; ++i) lines63_with_length += "X-" + std::to_string(i) + ": v\r\n";

  // The entries of a braced list are evaluated from top to bottom, so the requests go out in this
  // order. A length that cannot be read counts as too large, hence 413 for "1e3" or an empty
  // value. "+5" is read as 5 and matches the five bytes of "abc" with its quotes, so it passes the
  // head checks and is refused as a body with 400. The body of 1048576 bytes is a valid request
  // padded with spaces, exactly at the limit.
  const std::vector<Case> cases = {
      {"hello", send(rpc_request(port, forty, hello)), 200, ack},
      {"warm", send(rpc_request(port, forty, body_of(rq::Warm{}))), 200, ok},
      // Hosts.
      {"127.0.0.1 without a port", with(kPost, "Host: 127.0.0.1\r\n" + auth(), hello), 200, ack},
      {"[::1] with a port", with(kPost, "Host: [::1]:9\r\n" + auth(), hello), 200, ack},
      {"LOCALHOST", with(kPost, "Host: LOCALHOST\r\n" + auth(), hello), 200, ack},
      {"no Host", with(kPost, auth(), hello), 403, host_refused},
      {"empty Host", with(kPost, "Host:\r\n" + auth(), hello), 403, host_refused},
      {"localhost.evil", with(kPost, "Host: localhost.evil\r\n" + auth(), hello), 403, host_refused},
      {"localhost@evil", with(kPost, "Host: localhost@evil\r\n" + auth(), hello), 403, host_refused},
      {"::1 unbracketed", with(kPost, "Host: ::1\r\n" + auth(), hello), 403, host_refused},
      {"the last Host counts", with(kPost, "Host: evil\r\nHost: localhost\r\n" + auth(), hello), 200, ack},
      {"the last Host counts, refused", with(kPost, "Host: localhost\r\nHost: evil\r\n" + auth(), hello), 403,
       host_refused},
      // Tokens.
      {"lower-case header name, spaces",
       with(kPost, host() + "authorization: Bearer    " + forty + "   \r\n", hello), 200, ack},
      {"lower-case scheme", with(kPost, host() + "Authorization: bearer " + forty + "\r\n", hello), 401,
       unauthorized},
      {"wrong token", with(kPost, host() + "Authorization: Bearer " + forty + "x\r\n", hello), 401,
       unauthorized},
      {"the token with its line end's worth cut",
       with(kPost, host() + "Authorization: Bearer " + forty.substr(0, 39) + "\r\n", hello), 401,
       unauthorized},
      {"no token", with(kPost, host(), hello), 401, unauthorized},
      // Order: Host before token, token before path, Host before method and path.
      {"bad Host and no token", with("GET /x HTTP/1.1", "Host: evil\r\n"), 403, host_refused},
      {"no token and bad path", with("GET /x HTTP/1.1", host()), 401, unauthorized},
      {"GET with a valid token", with("GET /v1/rpc HTTP/1.1", host() + auth()), 405,
       R"({"code":"invalid_request","message":"只接受 POST","retryable":false})"},
      {"query string", with("POST /v1/rpc?a=1 HTTP/1.1", host() + auth(), hello), 404, no_path},
      {"no path", with("POST", host() + auth(), hello), 404, no_path},
      // Head bounds.
      {"63 header lines", with(kPost, host() + auth() + lines63_with_length, hello), 200, ack},
      {"64 header lines", send(kPost + "\r\n" + host() + auth() + lines64 + "\r\n"), 400, bad_head},
      // Lengths.
      {"1048576 bytes", send(rpc_request(port, forty, hello + std::string(1048576 - hello.size(), ' '))), 200,
       ack},
      {"1048577 announced, no body",
       send(kPost + "\r\n" + host() + auth() + "Content-Length: 1048577\r\n\r\n"), 413, too_large},
      {"empty length", send(kPost + "\r\n" + host() + auth() + "Content-Length:\r\n\r\n"), 413, too_large},
      {"1e3", send(kPost + "\r\n" + host() + auth() + "Content-Length: 1e3\r\n\r\n"), 413, too_large},
      {"-1", send(kPost + "\r\n" + host() + auth() + "Content-Length: -1\r\n\r\n"), 413, too_large},
      {"2^64", send(kPost + "\r\n" + host() + auth() + "Content-Length: 18446744073709551616\r\n\r\n"), 413,
       too_large},
      {"+5", send(kPost + "\r\n" + host() + auth() + "Content-Length: +5\r\n\r\n\"abc\""), 400, ""},
      // Bodies and kinds.
      {"trailing bytes", send(rpc_request(port, forty, hello + "{}")), 400, ""},
      {"shutdown", send(rpc_request(port, forty, body_of(rq::Shutdown{}))), 403, management},
      {"locate", send(rpc_request(port, forty, body_of(rq::Locate{1}))), 403, management},
      {"pause", send(rpc_request(port, forty, body_of(rq::Pause{}))), 403, management},
      {"set_settings", send(rpc_request(port, forty, body_of(rq::SetSettings{}))), 403, management},
      {"set_roots", send(rpc_request(port, forty, body_of(rq::SetRoots{{"/"}}))), 403, management},
  };
  for (const Case& c : cases) {
    // A missing answer stops the test, because the lines below dereference it.
    ASSERT_TRUE(c.answer) << c.name;
    EXPECT_EQ(c.answer->status, c.status) << c.name << "\n" << c.answer->raw;
    if (!c.body.empty()) {
      EXPECT_EQ(c.answer->body, c.body) << c.name;
    }
    // Comparing the two conditions checks both directions: a 401 must carry the header, and every
    // other status must lack it.
    EXPECT_EQ(c.answer->headers.count("WWW-Authenticate") == 1, c.status == 401) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(c.answer->headers.at("WWW-Authenticate"), "Bearer");
    }
  }
  // A client that closes before sending a byte.
  TcpClient nothing(port);
  ::shutdown(nothing.fd(), SHUT_WR);
  // Only the sending side was shut down, so the service sees the end of the stream while its
  // answer can still be read here.
  auto empty = nothing.read_all();
  ASSERT_TRUE(empty);
  auto parsed = TcpClient::parse(*empty);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 400);
  EXPECT_EQ(parsed->body, bad_head);

  EXPECT_EQ(read_text(data() / "config.toml"), config) << "the configuration is untouched";
  // wait() gives no value while the process is alive. An exit code of 0 would still be a value and
  // fail this line.
  EXPECT_FALSE(service->wait(200ms)) << "still running after the refused shutdown";
}

// Sixteen connections are open when SIGTERM arrives, half sending slowly and half silent, and the
// service must still exit in time. The log is then searched for the token, which by now has been
// sent right, wrong, and in requests cut short.
TEST_F(HttpExe, TricklersDoNotHoldTheStopAndTheTokenIsNeverLogged) {
  port = start();
  ASSERT_NE(port, 0) << read_text(log()) << read_text(dir / "stderr.txt");
  token_text = token();
  // Exactly 64 also means that the file the service made has no line end.
  ASSERT_EQ(token_text.size(), 64u);
  EXPECT_EQ(fs::status(data() / "http.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string hello = body_of(rq::Hello{"x", 1});
  // The right header, then a scheme in lower case, a token one character too long and one that
  // lacks its first character. The near misses put almost the whole token in front of code that
  // might log it.
  for (const std::string& a : {auth(), "Authorization: bearer " + token_text + "\r\n",
                               "Authorization: Bearer " + token_text + "0\r\n",
                               "Authorization: Bearer " + token_text.substr(1) + "\r\n"}) {
    auto answer = with(kPost, host() + a, hello);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, a == auth() ? 200 : 401);
  }
  // A request cut off in its body, and one that ends in the head: both end without an answer.
  { TcpClient(port).send(rpc_request(port, token_text, hello).substr(0, 200)); }
  { TcpClient(port).send(kPost + "\r\n" + host() + auth()); }

  // The threads hold references to locals of this test, so they must be joined before it returns.
  // Up to the join only EXPECT is used in this thread, since a failed ASSERT would return and
  // destroy threads that are still joinable, which ends the whole process.
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 8; ++i) {
    tricklers.emplace_back([&] {
      TcpClient c(port);
      const std::string req = rpc_request(port, token_text, hello);
      // At 50 ms a byte, 200 bytes take 10 s, so these requests are far from complete when the
      // signal is sent.
      for (std::size_t at = 0; at < req.size() && !stop.load(); ++at) {
        if (!c.send(req.substr(at, 1))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  std::vector<std::unique_ptr<TcpClient>> silent;
  // Held in the vector so that the connections stay open, without a byte sent, until the test
  // ends.
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<TcpClient>(port));
  // Gives the service time to accept the connections; each trickler has sent about six bytes by
  // then.
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(5s), 0);
  // Tighter than the 5 s given to wait(), so a stop that is merely slow fails here with the exit
  // code already checked.
  EXPECT_LT(Clock::now() - t0, 1500ms);
  stop.store(true);
  for (auto& t : tricklers) t.join();

  const std::string logged = read_text(log()) + read_text(dir / "stderr.txt");
  // Without this the searches below could pass just because nothing was logged about connections.
  EXPECT_NE(logged.find("HTTP 连接结束"), std::string::npos) << "debug lines were written";
  EXPECT_EQ(logged.find(token_text), std::string::npos);
  // The first 16 and, from position 48, the last 16 of the 64 characters: a log line that shortens
  // the token is caught as well.
  EXPECT_EQ(logged.find(token_text.substr(0, 16)), std::string::npos);
  EXPECT_EQ(logged.find(token_text.substr(48)), std::string::npos);
}

// The real deadlines: a client sending one byte a second is cut 10 s after its accept, and 200
// idle connections (32 held, the rest closed at once) do not keep a well-formed request out for
// longer than that.
TEST_F(HttpExe, SlowAndIdleClientsAreCutAtTheirDeadline) {
  port = start();
  ASSERT_NE(port, 0) << read_text(log()) << read_text(dir / "stderr.txt");
  token_text = token();
  // Taken before the thread starts, so the measured time includes the connect and is slightly
  // longer than the life of the connection. The bounds around 10 s leave room for that.
  const auto t0 = Clock::now();
  std::atomic<long long> trickler_cut_ms{-1};
  std::thread trickler([&] {
    TcpClient c(port);
    const std::string req = rpc_request(port, token_text, body_of(rq::Hello{"x", 1}));
    for (std::size_t at = 0; at < req.size(); ++at) {
      // The wait for a close is also the pause of one second between two bytes, so the cut is
      // noticed while waiting and not only at the next send.
      if (!c.send(req.substr(at, 1)) || c.closed_unanswered_within(1s)) break;
    }
    trickler_cut_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  });
  // Lets the slow client connect first, so it gets one of the held places before the idle
  // connections take the rest.
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<TcpClient>(port));
  std::optional<HttpAnswer> served;
  // An attempt that finds no free place is closed without an answer, so each round opens a new
  // connection. The 15 s only keep a broken service from looping here for ever; the real limit is
  // checked below.
  while (!served && Clock::now() - t0 < 15s) {
    TcpClient c(port);
    served = c.exchange(rpc_request(port, token_text, body_of(rq::Hello{"x", 1})), 2s);
    if (!served) std::this_thread::sleep_for(200ms);
  }
  // Measured before the join, which may wait longer for the slow client.
  const auto served_after = Clock::now() - t0;
  trickler.join();
  // Comes after the join on purpose: returning with the thread still joinable would end the
  // process.
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // The 10 s deadline of the idle connections, with 2 s for the pause between attempts and the
  // exchange itself.
  EXPECT_LT(served_after, 12s);
  EXPECT_GT(trickler_cut_ms.load(), 9500);
  EXPECT_LT(trickler_cut_ms.load(), 11500);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(5s), 0);
}

// Both failures must end the process with code 1 and a line on stderr that names the address or
// the path. The processes are built directly, because start() would wait for a state they do not
// reach.
TEST_F(HttpExe, APortInUseOrATokenThatCannotBeMadeStopsTheStart) {
  // This listener belongs to the test and has to stay open until `busy` has exited, or the port
  // would be free again.
  auto taken = tavo_daemon::http::bind(0);
  ASSERT_TRUE(taken);
  const std::string addr = *tavo_daemon::http::local_address(*taken, 0);
  env["TAVO_HTTP_PORT"] = std::to_string(tavo_daemon_test::port_of(addr));
  DaemonProcess busy(env, dir / "stderr.txt");
  EXPECT_EQ(busy.wait(), 1);
  EXPECT_NE(read_text(dir / "stderr.txt").find("sorvanta --daemon：监听 " + addr + ": "), std::string::npos)
      << read_text(dir / "stderr.txt");

  // Back to a free port, so that the token is the only obstacle left.
  env["TAVO_HTTP_PORT"] = "0";
  // A file may be there from the run above, and a directory cannot be created over it. The
  // directory then stands where the token file belongs.
  fs::remove(data() / "http.token");
  fs::create_directories(data() / "http.token");
  DaemonProcess no_token(env, dir / "stderr.txt");
  EXPECT_EQ(no_token.wait(), 1);
  EXPECT_NE(read_text(dir / "stderr.txt")
                .find("sorvanta --daemon：创建 " + (data() / "http.token").string() + ": "),
            std::string::npos)
      << read_text(dir / "stderr.txt");
}

// The pointer leads into the caller's optional, so callers keep the parsed body in a named
// variable while they use it. It is null for an empty body and for an answer of another kind.
const tavo_ipc::response::Status* status_of(const std::optional<tavo_ipc::ResponseBody>& body) {
  return body ? std::get_if<tavo_ipc::response::Status>(&*body) : nullptr;
}

// No answer and a body that does not parse both give nullopt. The HTTP status is not looked at, so
// callers check it themselves.
std::optional<tavo_ipc::ResponseBody> response_of(const std::optional<HttpAnswer>& a) {
  if (!a) return std::nullopt;
  auto r = tavo_ipc::from_json_bytes<tavo_ipc::ResponseBody>(a->body);
  if (!r) return std::nullopt;
  return std::move(*r);
}

TEST_F(HttpExe, StatusAndSearchAnswerBareBodies) {
  fs::create_directories(dir / "notes");
  { std::ofstream(dir / "notes" / "plan.txt") << "the budget plan\n"; }
  env["TAVO_ROOTS"] = (dir / "notes").string();
  env["TAVO_HOLD_RECONCILE_MS"] = "60000";
  // With reconciling held for 60 s the service would not be Ready in time, so the start waits for
  // this earlier state.
  port = start("Reconciling");
  ASSERT_NE(port, 0) << read_text(log()) << read_text(dir / "stderr.txt");
  token_text = token();

  auto status = send(rpc_request(port, token_text, body_of(rq::Status{})));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->raw;
  EXPECT_EQ(status->body.find("\"Ok\""), std::string::npos) << "no envelope";
  // rfind with position 0 can match only at the start, so the body has to begin with this text.
  EXPECT_EQ(status->body.rfind(R"({"type":"status")", 0), 0u) << status->body;
  const auto parsed_status = response_of(status);
  const auto* s = status_of(parsed_status);
  ASSERT_TRUE(s) << status->body;
  EXPECT_EQ(s->http, "127.0.0.1:" + std::to_string(port)) << status->body;
  EXPECT_EQ(s->daemon, tavo_ipc::DaemonState::Reconciling);

  // A query of white space alone is refused just like an empty one.
  for (const std::string& query : {std::string(), std::string(" \t ")}) {
    auto empty = send(rpc_request(port, token_text, body_of(rq::Search{query, {}, 5})));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    EXPECT_EQ(empty->body, R"({"code":"invalid_request","message":"query 不能为空","retryable":false})");
  }
  // Held in Reconciling, a search is served and says so.
  auto search = send(rpc_request(port, token_text, body_of(rq::Search{"budget", {}, 5})));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->status, 200) << search->body;
  auto body = response_of(search);
  ASSERT_TRUE(body && std::holds_alternative<tavo_ipc::response::Search>(*body)) << search->body;
  EXPECT_EQ(std::get<tavo_ipc::response::Search>(*body).index_status, tavo_ipc::IndexStatus::Reconciling);
  service->signal(SIGTERM);
  // Stops with code 0 within 5 s although the hold would last 60 s.
  EXPECT_EQ(service->wait(5s), 0);
}

// Local ports of 127.0.0.1 connections in TIME_WAIT.
int time_wait_count(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  int n = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 06 is TIME_WAIT. Only the local column is compared, so connections are counted whose
    // waiting end is on this port; a client that closed first would show the port in the remote
    // column.
    if (local == want && state == "06") ++n;
  }
  return n;
}

TEST_F(HttpExe, ARestartAfterASettingsChangeRebindsThePortOverTimeWait) {
  std::uint16_t chosen = 0;
  {
    // Finds a free port and releases it at the end of the block. A fixed number is needed, since
    // with port 0 the restarted service could get another port and the rebind would go untested.
    auto probe = tavo_daemon::http::bind(0);
    ASSERT_TRUE(probe);
    chosen = tavo_daemon_test::port_of(*tavo_daemon::http::local_address(*probe, 0));
  }
  env["TAVO_HTTP_PORT"] = std::to_string(chosen);
  port = start();
  ASSERT_EQ(port, chosen) << read_text(log()) << read_text(dir / "stderr.txt");
  token_text = token();
  // Twenty finished connections leave entries in TIME_WAIT, the state the restart has to cope
  // with.
  for (int i = 0; i < 20; ++i) {
    auto a = send(rpc_request(port, token_text, body_of(rq::Hello{"x", 1})));
    ASSERT_TRUE(a && a->status == 200);
  }
  EXPECT_GT(time_wait_count(port), 0) << "the service closed first, so its side waits";

  // A settings change over the socket, by the desktop: the service rewrites its file and re-executes.
  auto client = tavo_ipc::Client::connect(data() / "tavo.sock", "tavo-desktop");
  ASSERT_TRUE(client);
  auto current = client->request(rq::GetSettings{});
  ASSERT_TRUE(current);
  tavo_ipc::Settings settings = std::get<tavo_ipc::response::Settings>(*current).settings;
  // Picks a value that differs from the current one whatever that is, and leaves the other
  // settings as they were read.
  settings.sensitive_mode = settings.sensitive_mode == "deny" ? "outline" : "deny";
  auto changed = client->request(rq::SetSettings{settings});
  ASSERT_TRUE(changed) << changed.error().message();
  // The port is part of the searched text, so a second match means that the same port was opened
  // again.
  const std::string opened = "本地 HTTP 接口已开启 addr=127.0.0.1:" + std::to_string(port);
  // Reads the log anew at each call, so eventually() can poll it.
  const auto count = [&](const std::string& what) {
    const std::string text = read_text(log());
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The log continues over the restart: one Ready from the first start and one from the second.
  ASSERT_TRUE(eventually([&] { return count("state=Ready") == 2; }, 15s)) << read_text(log());
  EXPECT_EQ(count(opened), 2);
  EXPECT_EQ(count("daemon 重启\n"), 1);
  EXPECT_GT(time_wait_count(port), 0) << "the old connections were still waiting";

  // The request carries the token read before the restart, so a 200 also shows that the token was
  // kept.
  auto status = send(rpc_request(port, token_text, body_of(rq::Status{})));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  const auto parsed_status = response_of(status);
  const auto* s = status_of(parsed_status);
  ASSERT_TRUE(s) << status->body;
  EXPECT_EQ(s->http, "127.0.0.1:" + std::to_string(port));
  // Re-executing keeps the process id, so the same process object can still signal the service and
  // wait for it.
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(5s), 0);
}

}  // namespace
