// The protocol client against a fake service on a Unix socket in a fresh folder: ids, the
// handshake and its failures, remote errors, mismatched answers, oversized frames both ways,
// and a peer that has gone away (EPIPE must not end the test process).
#include "tavo_ipc/client.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tavo_test/temp_dir.hpp"
#include "tests/fake_service.hpp"

namespace tavo_ipc {
namespace {

namespace fs = std::filesystem;

// The answer that lets a handshake succeed: service version, protocol number and the compatible
// flag.
const response::HelloAck kAck{"zirividud 1.0.2", 1, true};

using testing::FakeService;

// Reads one request; a failure is reported to the test.
Request next_request(UnixStream& conn) {
  auto got = read_frame<Request>(conn);
  EXPECT_TRUE(got) << got.error().message();
  // An empty request after a failure lets the script run on to its end, so the service's thread
  // can still be joined.
  return got ? *got : Request{};
}

// The result is either a ResponseBody or an IpcError, so scripts send successes and remote errors
// through the same call.
void answer(UnixStream& conn, std::uint64_t id, ResponseResult result) {
  EXPECT_TRUE(write_frame(conn, Response{id, std::move(result)}));
}

// Has to come first in a script: Client::connect waits for this answer, and the hello takes id 1.
void accept_hello(UnixStream& conn) {
  const Request hello = next_request(conn);
  answer(conn, hello.id, ResponseBody{kAck});
}

// Whether the client sends nothing more (and closes) within a short while.
bool peer_sends_nothing(UnixStream& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  // Zero from poll() means 200 ms passed with neither data nor a close.
  if (::poll(&p, 1, 200) == 0) return true;
  // Readable only because it closed (a reset when it left our bytes unread).
  char c;
  // One byte is enough to tell the cases apart: 0 is a close, 1 means the client did send
  // something, which makes the result false.
  const ssize_t n = ::recv(conn.fd(), &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(Client, HandshakeThenIdsCountFromTwo) {
  // Filled by the service's thread and read only after the inner block, where the service's
  // destructor has joined that thread. No lock is needed for that reason.
  std::vector<Request> seen;
  {
    FakeService service([&](UnixStream& conn) {
      for (int i = 0; i < 4; ++i) {
        Request r = next_request(conn);
        seen.push_back(r);
        if (i == 0) answer(conn, r.id, ResponseBody{kAck});
        if (i == 1) answer(conn, r.id, ResponseBody{response::Ok{}});
        // The client's third request has id 3, so this answer carries 103 and must come back as a
        // Mismatch.
        if (i == 2) answer(conn, r.id + 100, ResponseBody{response::Ok{}});  // a stray id
        if (i == 3) answer(conn, r.id, ResponseBody{response::Ok{}});
      }
    });
    auto client = Client::connect(service.path(), "tavo-desktop");
    ASSERT_TRUE(client) << client.error().message();
    // The handshake inside connect() used id 1.
    EXPECT_EQ(client->next_id(), 2u);
    EXPECT_EQ(client->request(request::Status{}), ResponseBody{response::Ok{}});
    auto stray = client->request(request::Pause{});
    ASSERT_FALSE(stray);
    EXPECT_TRUE(stray.error().is<ClientError::Mismatch>());
    EXPECT_EQ(stray.error().message(), "回复与请求不对应");
    EXPECT_TRUE(client->request(request::Resume{})) << "a whole frame was read: still in step";
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (Request{1, request::Hello{"tavo-desktop", PROTOCOL_VERSION}}));
  EXPECT_EQ(seen[1], (Request{2, request::Status{}}));
  EXPECT_EQ(seen[2].id, 3u);
  EXPECT_EQ(seen[3].id, 4u) << "a failed exchange used up its id";
}

TEST(Client, HandshakeOutcomes) {
  struct Case {
    ResponseResult answer;
    bool connects;
    std::size_t kind;  // the error's index() when it does not connect
    const char* text;
  };
  // The second and third rows both announce protocol 2 and differ in the flag: false is
  // Incompatible, true connects. So the service's flag decides, not a comparison of numbers by the
  // client. The last row shows that an error answer to the hello arrives as Remote, its text being
  // code and message.
  const Case cases[] = {
      {ResponseBody{response::HelloAck{"zirividud 9.0", 2, false}}, false,
       ClientError(ClientError::Incompatible{}).index(), "协议不兼容：daemon zirividud 9.0 使用协议 2"},
      {ResponseBody{response::HelloAck{"zirividud 2.0", 2, true}}, true, 0, ""},
      {ResponseBody{response::Ok{}}, false, ClientError(ClientError::Mismatch{}).index(), "回复与请求不对应"},
      {IpcError::make("not_ready", "daemon 正在启动", true), false,
       ClientError(ClientError::Remote{}).index(), "not_ready: daemon 正在启动"},
  };
  for (const Case& c : cases) {
    // Lives outside the block because the script writes it from the service's thread; it is read
    // once that thread is joined.
    bool closed_after = false;
    {
      FakeService service([&](UnixStream& conn) {
        const Request hello = next_request(conn);
        answer(conn, hello.id, c.answer);
        // In the row that connects, the client goes out of scope without sending a request, so the
        // same expectation holds there.
        closed_after = peer_sends_nothing(conn);
      });
      auto client = Client::connect(service.path(), "tavo-mcp");
      EXPECT_EQ(client.has_value(), c.connects);
      if (!client) {
        EXPECT_EQ(client.error().index(), c.kind);
        EXPECT_EQ(client.error().message(), c.text);
      }
    }  // the client closes, then the service's thread is joined
    EXPECT_TRUE(closed_after) << "a failed handshake closes the socket at once";
  }
}

TEST(Client, RemoteErrorsKeepTheConnectionAnIdMismatchWinsOverThem) {
  FakeService service([](UnixStream& conn) {
    accept_hello(conn);
    Request r = next_request(conn);
    answer(conn, r.id, IpcError::make("access_denied", "这个请求只对桌面端开放", false));
    r = next_request(conn);
    // The ids run 1 for the hello, 2 for Locate, 3 for Status. This error carries 4 where 3 is
    // due, so the client must report the mismatch and not the remote error.
    answer(conn, r.id + 1, IpcError::make("internal", "x", false));
    r = next_request(conn);
    answer(conn, r.id, ResponseBody{response::Ok{}});
  });
  auto client = Client::connect(service.path(), "tavo-mcp");
  ASSERT_TRUE(client);
  auto denied = client->request(request::Locate{1});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is<ClientError::Remote>());
  EXPECT_EQ(denied.error().as<ClientError::Remote>()->error,
            IpcError::make("access_denied", "这个请求只对桌面端开放", false));
  EXPECT_EQ(denied.error().message(), "access_denied: 这个请求只对桌面端开放");
  auto mismatched = client->request(request::Status{});
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().is<ClientError::Mismatch>());
  // Neither failure ended the connection: this request goes out with id 4 and gets its matching
  // answer.
  EXPECT_TRUE(client->request(request::Warm{}));
}

TEST(Client, ServiceClosingBeforeAnswering) {
  FakeService service([](UnixStream& conn) {
    accept_hello(conn);
    // Taking the request before the script ends gives the client a plain end of stream. Closing
    // with unread bytes could show up as a reset, with a different message.
    next_request(conn);
  });
  auto client = Client::connect(service.path(), "tavo-mcp");
  ASSERT_TRUE(client);
  auto got = client->request(request::Status{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<ClientError::Frame>());
  EXPECT_EQ(got.error().message(), "io: failed to fill whole buffer");
}

TEST(Client, OversizedAnswerIsRefusedAndTheClientStopsReading) {
  // Declared before the service, so it outlives the thread that sets it.
  std::promise<bool> quiet;
  FakeService service([&](UnixStream& conn) {
    accept_hello(conn);
    next_request(conn);
    // A length of 16777217 and the start of a body, in one write.
    const std::string big = std::string("\x01\x00\x00\x01", 4) + "{\"id\":2,";
    EXPECT_TRUE(conn.write_all(big.data(), big.size()));
    quiet.set_value(peer_sends_nothing(conn));
  });
  // Held in an optional so that reset() can close the connection at a chosen point, before the
  // test waits for the script's result.
  std::optional<Client> client;
  {
    auto connected = Client::connect(service.path(), "tavo-mcp");
    ASSERT_TRUE(connected) << connected.error().message();
    client.emplace(std::move(*connected));
  }
  auto got = client->request(request::Status{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "帧长度 16777217 超过上限 16777216");
  // The unread body must never be taken for the next answer's length.
  auto after = client->request(request::Status{});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<ClientError::Frame>());
  // The hello took 1, the refused exchange 2 and the request after it 3: a request that fails
  // still uses up its id.
  EXPECT_EQ(client->next_id(), 4u);
  client.reset();
  EXPECT_TRUE(quiet.get_future().get()) << "nothing was sent after the refused answer";
}

TEST(Client, OversizedRequestIsNotSent) {
  std::promise<Request> next;
  FakeService service([&](UnixStream& conn) {
    accept_hello(conn);
    Request r = next_request(conn);
    answer(conn, r.id, ResponseBody{response::Ok{}});
    next.set_value(r);
  });
  auto client = Client::connect(service.path(), "tavo-desktop");
  ASSERT_TRUE(client);
  // The path alone fills MAX_FRAME bytes, so the JSON around it pushes the body over the limit.
  auto too_big = client->request(request::SetRoots{{std::string(MAX_FRAME, 'a')}});
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is<ClientError::Frame>());
  // The frame error is nested: ClientError::Frame carries a FrameError, which in turn says which
  // kind it is.
  EXPECT_TRUE(too_big.error().as<ClientError::Frame>()->error.is<FrameError::TooLarge>());
  EXPECT_TRUE(client->request(request::Pause{})) << "nothing was sent, so the connection is fine";
  // The refused request used id 2, so the first one the service sees after the hello has id 3.
  EXPECT_EQ(next.get_future().get(), (Request{3, request::Pause{}}));
}

TEST(Client, WritingToAClosedServiceIsAnErrorNotASignal) {
  std::promise<void> closed;
  FakeService service([&](UnixStream& conn) {
    accept_hello(conn);
    conn.close();
    closed.set_value();
  });
  auto client = Client::connect(service.path(), "tavo-mcp");
  ASSERT_TRUE(client);
  // Waiting until the service has closed its end makes the outcome certain: the write below meets
  // a closed peer and fails with EPIPE.
  closed.get_future().wait();
  // SIGPIPE keeps its default action in this process: without MSG_NOSIGNAL it would end here.
  auto got = client->request(request::SetRoots{{std::string(1 << 20, 'p')}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<ClientError::Frame>());
  EXPECT_EQ(got.error().as<ClientError::Frame>()->error.as<FrameError::Io>()->code.value(), EPIPE);
  EXPECT_EQ(got.error().message(), "io: Broken pipe (os error 32)");
}

TEST(Client, ConnectFailures) {
  // A fresh folder holds no socket, so the connection attempt fails with ENOENT.
  const tavo_test::TempDir folder;
  auto missing = Client::connect(folder / "tavo.sock", "probe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ClientError::Connect>());
  EXPECT_EQ(missing.error().message(), "连接 daemon 失败：No such file or directory (os error 2)");
  // Formatting the error with fmt must give the same text as message().
  EXPECT_EQ(fmt::format("{}", missing.error()), missing.error().message());
  // Too long for a socket address: an error, never a connection to a cut-short path.
  auto too_long = Client::connect(folder / std::string(120, 'x') / "tavo.sock", "probe");
  ASSERT_FALSE(too_long);
  // The 120-character folder name alone exceeds what sun_path can hold, so UnixStream::connect
  // returns ENAMETOOLONG before it creates a socket.
  EXPECT_EQ(too_long.error().message(), "连接 daemon 失败：File name too long (os error 36)");
}

TEST(Client, DefaultSocketPathIsInTheDataFolder) {
  // Restores both variables whatever the outcome.
  struct Saved {
    std::optional<std::string> home, xdg;
    static std::optional<std::string> get(const char* name) {
      // The value is copied into a string because later setenv() calls may invalidate the pointer.
      // An unset variable becomes nullopt, distinct from an empty one, so put() can restore either
      // state.
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    // A destructor does the restoring, so it also runs if the test leaves early.
    ~Saved() {
      put("HOME", home);
      put("XDG_DATA_HOME", xdg);
    }
  } saved{Saved::get("HOME"), Saved::get("XDG_DATA_HOME")};
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/ann/", 1);
  // Without XDG_DATA_HOME the path falls back to .local/share under HOME. Paths compare element by
  // element, so HOME's trailing slash makes no difference.
  EXPECT_EQ(default_socket_path(), fs::path("/home/ann/.local/share/Sorvanta/tavo.sock"));
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // HOME is still set here, which shows that XDG_DATA_HOME takes precedence.
  EXPECT_EQ(default_socket_path(), fs::path("/data/Sorvanta/tavo.sock"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  // XDG_DATA_HOME was unset again just above; otherwise it would still supply a path and HOME
  // would not matter.
  EXPECT_EQ(default_socket_path(), std::nullopt) << "an empty HOME counts as unset";
  ::unsetenv("HOME");
  EXPECT_EQ(default_socket_path(), std::nullopt);
}

}  // namespace
}  // namespace tavo_ipc
