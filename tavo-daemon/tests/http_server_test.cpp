// The HTTP server in this process over a fresh store, with short deadlines where the test is
// about them.
#include <gtest/gtest.h>

#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "tavo_daemon/handlers.hpp"
#include "tavo_daemon/http.hpp"

namespace {

namespace http = tavo_daemon::http;
namespace rq = tavo_ipc::request;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavo_daemon_test::body_of;
using tavo_daemon_test::HttpAnswer;
using tavo_daemon_test::rpc_request;
using tavo_daemon_test::TcpClient;

// The value handed to serve() and also written into Authorization headers, both by rpc_request and
// by hand, so those requests are judged on what the test varies and not on the token.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Runs serve() on its own thread over a bound socket. That thread uses the fixture's members
// through `this`, so it has to be joined before they are destroyed; TearDown does this through
// stop().
class HttpServer : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, which is then read back from the listener for the
  // clients to use. Call it once per test, since assigning over a thread that is still joinable
  // ends the process.
  void start(http::HttpLimits limits = {}) {
    shared = tavo_daemon_test::make_shared_record(dir);
    ASSERT_TRUE(shared);
    handler = std::make_shared<tavo_daemon_test::RecordingHandler>();
    shared->handler = handler;
    auto listener = http::bind(0);
    ASSERT_TRUE(listener);
    port = tavo_daemon_test::port_of(*http::local_address(*listener, 0));
    // Stored before the thread is created, because the lambda reads the member from the new
    // thread.
    limits_ = limits;
    thread = std::thread(
        [this, l = std::move(*listener)]() mutable { http::serve(*shared, std::move(l), kToken, limits_); });
  }
  // Sets the flag, wakes the loop, and answers how long serve() took to return.
  Clock::duration stop() {
    const auto t0 = Clock::now();
    // Makes stop() repeatable. A test may call it to time the shutdown, and TearDown then finds
    // nothing to join and gets a zero duration.
    if (!thread.joinable()) return {};
    // The flag goes first and the connection second. The other way round, the loop could wake, see
    // false and wait again, and join() would hang.
    shared->shutdown.store(true);
    TcpClient wake(port);
    thread.join();
    return Clock::now() - t0;
  }
  void TearDown() override { stop(); }
  // Opens a new connection for each request, as the server answers with "Connection: close". The
  // result is empty when no answer came back.
  std::optional<HttpAnswer> rpc(const std::string& body) {
    TcpClient c(port);
    return c.exchange(rpc_request(port, kToken, body));
  }

  // Declared before `shared`, so it is destroyed after it: the folder outlives the record made in
  // it.
  tavo_test::TempDir dir;
  std::unique_ptr<tavo_daemon::Shared> shared;
  std::shared_ptr<tavo_daemon_test::RecordingHandler> handler;
  http::HttpLimits limits_;
  std::uint16_t port = 0;
  std::thread thread;
};

TEST_F(HttpServer, RequestsReachTheDispatcherAsAnUntrustedClient) {
  start();
  // Picks the answer by request kind, so one server covers several outcomes; kinds not named here
  // get Ok.
  handler->answer = [](const tavo_ipc::RequestBody& b) -> tavo_ipc::ResponseResult {
    if (std::holds_alternative<rq::Search>(b))
      return tavo_ipc::IpcError::make("not_ready", "daemon 正在启动", true);
    if (std::holds_alternative<rq::Similar>(b)) return tavo_ipc::IpcError::make("not_found", "没有", false);
    if (std::holds_alternative<rq::Read>(b)) return tavo_ipc::IpcError::make("whatever", "坏了", false);
    return tavo_ipc::response::Ok{};
  };
  auto hello = rpc(body_of(rq::Hello{"tavo-desktop", 1}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  // The handler would have answered Ok, so a HelloAck shows that the server answers a hello
  // itself.
  EXPECT_EQ(hello->body, tavo_ipc::to_json_bytes(tavo_ipc::ResponseBody(
                             tavo_ipc::response::HelloAck{"zirividud 1.0.2", 1, true})));
  EXPECT_EQ(hello->headers["Content-Length"], std::to_string(hello->body.size()));
  EXPECT_EQ(hello->headers["Connection"], "close");

  auto status = rpc(body_of(rq::Status{}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, tavo_ipc::to_json_bytes(tavo_ipc::ResponseBody(tavo_ipc::response::Ok{})));
  {
    std::lock_guard l(handler->mutex);
    // Two requests were sent but one was recorded: the hello did not reach the handler, the status
    // did. The lock is needed because the handler runs on the server's side.
    ASSERT_EQ(handler->seen.size(), 1u);
    EXPECT_FALSE(handler->seen[0].second) << "never trusted, whatever the hello said";
  }
  // The error code alone chooses the status: not_ready gives 503, not_found 404, and a code
  // outside the table, such as "whatever", gives 500. The body carries the error unchanged.
  const std::vector<std::tuple<tavo_ipc::RequestBody, int, std::string>> errors = {
      {rq::Search{"x", {}, 5}, 503, R"({"code":"not_ready","message":"daemon 正在启动","retryable":true})"},
      {rq::Similar{1, 5}, 404, R"({"code":"not_found","message":"没有","retryable":false})"},
      {rq::Read{}, 500, R"({"code":"whatever","message":"坏了","retryable":false})"}};
  for (const auto& [body, code, json] : errors) {
    auto a = rpc(body_of(body));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, code);
    EXPECT_EQ(a->body, json);
  }
}

TEST_F(HttpServer, ManagementKindsAreRefusedBeforeTheDispatcher) {
  start();
  for (const tavo_ipc::RequestBody& b :
       std::vector<tavo_ipc::RequestBody>{rq::Shutdown{}, rq::Pause{}, rq::Resume{}, rq::Reindex{},
                                          rq::Locate{1}, rq::SetSettings{}, rq::SetRoots{{"/"}}}) {
    auto a = rpc(body_of(b));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(a->headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(a->body,
              R"({"code":"access_denied","message":"管理类请求只能经 Unix socket","retryable":false})");
  }
  // A 403 alone would not rule out a side effect, so the flags that shutdown, pause and reindex
  // would set are checked, and the handler must have seen nothing.
  EXPECT_FALSE(shared->shutdown.load());
  EXPECT_FALSE(shared->paused.load());
  EXPECT_FALSE(shared->reindex.load());
  std::lock_guard l(handler->mutex);
  EXPECT_TRUE(handler->seen.empty());
}

TEST_F(HttpServer, BodiesThatAreNotOneRequestGetTheReadersText) {
  start();
  // Gets the expected text by running the same JSON reader here, so the test does not copy its
  // wording. An empty result means the body parsed, which the assertion in the loop rejects as a
  // bad test case.
  const auto reader_text = [](const std::string& body) {
    auto r = tavo_ipc::from_json_bytes<tavo_ipc::RequestBody>(body);
    return r ? std::string() : *r.error().cause();
  };
  const std::string status = body_of(rq::Status{});
  // In order: nothing, a request with trailing text, two requests in a row, a byte that is not
  // valid UTF-8, an unknown type, and JSON that is not an object.
  for (const std::string& body : {std::string(), status + " x", status + status,
                                  std::string("{\"type\":\"search\",\"query\":\"\xff\"}"),
                                  std::string("{\"type\":\"nope\"}"), std::string("[]")}) {
    const std::string text = reader_text(body);
    ASSERT_FALSE(text.empty()) << body;
    auto a = rpc(body);
    ASSERT_TRUE(a) << body;
    EXPECT_EQ(a->status, 400) << body;
    EXPECT_EQ(a->body, http::error_json("invalid_request", text)) << body;
  }
  // No Content-Length at all: an empty body.
  TcpClient c(port);
  // The status JSON is sent after the head, yet without a length it does not count as body. The
  // expected text is therefore the reader's complaint about an empty string, not a 200.
  auto a = c.exchange("POST /v1/rpc HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
                      "\r\n\r\n" + status);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, http::error_json("invalid_request", reader_text("")));
}

TEST_F(HttpServer, TheAnswerArrivesWhenTheClientSentMoreThanWasRead) {
  start();
  std::string head = "POST /v1/rpc HTTP/1.1\r\nHost: localhost\r\n";
  // Together with Host this makes 65 header fields, and the head is refused before any body
  // matters.
  for (int i = 0; i < 64; ++i) head += "X-" + std::to_string(i) + ": y\r\n";
  TcpClient c(port);
  // Closing a TCP socket with unread input can send a reset, which may discard an answer the
  // client has not read yet. The 200000 extra bytes provoke that case.
  auto a = c.exchange(head + "\r\n" + std::string(200000, 'z'));
  ASSERT_TRUE(a) << "not reset";
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, http::error_json("invalid_request", "请求头无效"));

  TcpClient big(port);
  // One byte more than 1 MiB (1024 * 1024 = 1048576). Blanks alone would be a 400 if parsed, so
  // the 413 shows that size is judged first.
  auto too_large = big.exchange(rpc_request(port, kToken, std::string(1048577, ' ')));
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
}

TEST_F(HttpServer, DeadlinesCoverTheWholeHeadAndBody) {
  http::HttpLimits limits;
  limits.head_deadline = 800ms;
  limits.body_deadline = 600ms;
  start(limits);
  // One byte every 100 ms: each read is quick, the head is not.
  TcpClient trickle(port);
  const auto t0 = Clock::now();
  const std::string req = rpc_request(port, kToken, body_of(rq::Status{}));
  bool cut = false;
  for (char ch : req) {
    // The token alone is 64 bytes, or 6.4 s at this pace, so the loop ends early only if the
    // server cuts the connection. A deadline restarted by every read would not do so.
    if (!trickle.send(std::string(1, ch)) || trickle.closed_unanswered_within(100ms)) {
      cut = true;
      break;
    }
  }
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(cut);
  // The lower bound sits a little under the 800 ms deadline because t0 is taken after connecting,
  // when the server may already be counting.
  EXPECT_GT(took, 700ms);
  EXPECT_LT(took, 1500ms);

  // A body shorter than announced: no answer, closed at the body's deadline.
  const std::string head_only = "POST /v1/rpc HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                kToken + "\r\nContent-Length: 50\r\n\r\n{";
  TcpClient partial(port);
  partial.send(head_only);
  const auto t1 = Clock::now();
  auto rest = partial.read_all(3s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "") << "no answer";
  // 50 bytes were announced and one was sent. The bounds bracket the 600 ms body deadline, with
  // slack below because t1 starts after the send.
  EXPECT_GT(Clock::now() - t1, 500ms);
  EXPECT_LT(Clock::now() - t1, 1500ms);
}

TEST_F(HttpServer, ExchangesAreCappedAndIdleOnesDoNotKeepOthersOut) {
  http::HttpLimits limits;
  limits.max_exchanges = 4;
  limits.head_deadline = 1s;
  start(limits);
  std::vector<std::unique_ptr<TcpClient>> idle;
  // Held in a vector so that they stay open to the end of the test: places must come free through
  // the server's deadline, not through clients leaving.
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<TcpClient>(port));
  // The first four hold the exchanges; the others are closed at once.
  TcpClient late(port);
  // 500 ms is shorter than the 1 s head deadline, so this client was turned away and not timed
  // out.
  EXPECT_TRUE(late.closed_unanswered_within(500ms));
  // Once the idle ones are cut at their deadline, a well-formed request is served.
  const auto t0 = Clock::now();
  std::optional<HttpAnswer> served;
  // Attempts get no answer while the four places are taken, hence the retries. The 1 s deadline
  // should free them well inside the 2 s checked below.
  while (!served && Clock::now() - t0 < 3s) {
    TcpClient c(port);
    served = c.exchange(rpc_request(port, kToken, body_of(rq::Hello{"x", 1})), 2s);
    if (!served) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(HttpServer, ShutdownClosesExchangesStillReadingTheirHead) {
  start();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<TcpClient>(port));
    clients.back()->send("POST /v1/rpc HTTP/1.1\r\nHo");
  }
  // Gives the server time to accept the connections and start on their unfinished heads, so that
  // stop() meets exchanges in progress.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(stop(), 1s);
  for (auto& c : clients) EXPECT_TRUE(c->closed_unanswered_within(100ms));
}

TEST_F(HttpServer, TheServicesHandlersMapToTheStatusTable) {
  start();
  // Swaps the recording handler for the service's own before the first request is sent.
  shared->handler = tavo_daemon::server::request_handler();
  const auto search = [&](const std::string& query) { return rpc(body_of(rq::Search{query, {}, 5})); };
  // Starting: the index is not there yet.
  auto starting = search("budget");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->status, 503);
  EXPECT_EQ(starting->body, R"({"code":"not_ready","message":"daemon 正在启动","retryable":true})");
  auto empty = search(" ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400) << "the empty query is refused before the state is looked at";
  EXPECT_EQ(empty->body, R"({"code":"invalid_request","message":"query 不能为空","retryable":false})");
  auto status = rpc(body_of(rq::Status{}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;

  // Changes only the state, not the shutdown flag, so the server keeps answering and the handler's
  // refusal can be seen.
  shared->set_state(tavo_daemon::State::ShuttingDown);
  auto stopping = search("budget");
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, 503);
  EXPECT_EQ(stopping->body, R"({"code":"not_ready","message":"daemon 正在退出","retryable":true})");
  // 503 and not 404 for an id that was never stored: the state is checked before the item is
  // looked up.
  auto missing = rpc(body_of(rq::Read{424242, tavo_ipc::ReadLevel::Outline, std::nullopt, std::nullopt}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 503) << "reading needs the index too";
}

}  // namespace
