// Frames on a byte stream: the inclusive 16 MiB limit on both sides, the end of the stream
// inside and before a frame, time-outs, and memory that follows the bytes that arrive.
#include "tavo_ipc/frame.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "message_codec.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/socket.hpp"

namespace tavo_ipc {
namespace {

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame(std::string_view body) {
  return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A scripted stream: hands out `data` in chunks of at most `chunk` bytes, then the end of the
// stream or `final_error`. Records the largest read it was asked for.
struct ScriptStream {
  std::string data;
  std::size_t chunk = 1 << 30;
  int final_error = 0;
  std::size_t pos = 0, largest_ask = 0;

  std::expected<std::size_t, FrameError::Io> read_some(char* out, std::size_t size) {
    largest_ask = std::max(largest_ask, size);
    if (pos == data.size()) {
      if (final_error != 0) return std::unexpected(FrameError::Io::from_errno(final_error));
      return 0;
    }
    const std::size_t n = std::min({size, chunk, data.size() - pos});
    std::copy_n(data.data() + pos, n, out);
    pos += n;
    return n;
  }
};

std::pair<UnixStream, UnixStream> socket_pair() {
  auto pair = UnixStream::pair();
  EXPECT_TRUE(pair);
  return std::move(*pair);
}

bool nothing_waiting(UnixStream& s) {
  char c;
  return ::recv(s.fd(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(Frames, BodyOfExactlyTheLimitTravelsOneMoreIsRefused) {
  auto [a, b] = socket_pair();
  // A JSON string whose text is exactly MAX_FRAME bytes.
  const std::string largest(MAX_FRAME - 2, 'x');
  std::thread writer([&, &a = a] { EXPECT_TRUE(write_frame(a, largest)); });
  auto got = read_frame<std::string>(b);
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), largest.size());
  EXPECT_EQ(*got, largest);

  auto refused = write_frame(a, std::string(MAX_FRAME - 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<FrameError::TooLarge>());
  EXPECT_EQ(refused.error().message(), "帧长度 16777217 超过上限 16777216");
  EXPECT_FALSE(refused.error().mid_frame());
  EXPECT_TRUE(nothing_waiting(b)) << "nothing was sent";
}

TEST(Frames, LengthPrefixOverTheLimitIsRefusedBeforeReading) {
  auto [a, b] = socket_pair();
  const std::string sent = header(16777217) + "{}";
  ASSERT_TRUE(a.write_all(sent.data(), sent.size()));
  auto got = read_frame<Request>(b);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<FrameError::TooLarge>());
  EXPECT_EQ(got.error().as<FrameError::TooLarge>()->length, 16777217u);
  EXPECT_EQ(got.error().message(), "帧长度 16777217 超过上限 16777216");
  EXPECT_TRUE(got.error().mid_frame()) << "its body is still on the stream";
  char rest[2];
  EXPECT_EQ(::recv(b.fd(), rest, 2, MSG_DONTWAIT), 2) << "the body bytes were left unread";
}

TEST(Frames, BodiesAndTheirJsonErrors) {
  struct Case {
    std::string wire;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {frame(""), "json: EOF while parsing a value at line 1 column 0"},
      {frame(R"({"id":1,"body":{"type":"status"}}  )"
             "\n"),
       ""},
      {frame(R"({"id":1,"body":{"type":"status"}}x)"), "json: trailing characters at line 1 column 34"},
      {frame(R"({"id":1,"body":{"type":"search","limit":5}})"),
       "json: missing field `query` at line 1 column 42"},
  };
  for (const Case& c : cases) {
    ScriptStream s{c.wire};
    auto got = read_frame<Request>(s);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(got.error().mid_frame()) << "the whole frame was taken";
    }
  }
}

TEST(Frames, EndOfStreamBeforeOrInsideAFrame) {
  struct Case {
    std::string wire;
    bool mid_frame;
  };
  const Case cases[] = {
      {"", false},                      // closed before anything
      {header(10).substr(0, 2), true},  // two of the four length bytes
      {header(10) + "{\"id\"", true},   // part of the body
  };
  for (const Case& c : cases) {
    ScriptStream s{c.wire, 1};
    auto got = read_frame<Request>(s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<FrameError::Io>());
    EXPECT_TRUE(got.error().as<FrameError::Io>()->unexpected_eof);
    EXPECT_EQ(got.error().message(), "io: failed to fill whole buffer");
    EXPECT_EQ(got.error().mid_frame(), c.mid_frame);
  }
  // The same over a real socket whose peer closes.
  auto [a, b] = socket_pair();
  const std::string two = header(10).substr(0, 2);
  ASSERT_TRUE(a.write_all(two.data(), two.size()));
  a.close();
  auto got = read_frame<Request>(b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "io: failed to fill whole buffer");
}

TEST(Frames, TimeOutBeforeAFrameIsHarmlessInsideOneItIsNot) {
  auto [a, b] = socket_pair();
  ASSERT_TRUE(b.set_read_timeout(std::chrono::milliseconds(20)));
  auto idle = read_frame<Request>(b);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().as<FrameError::Io>()->timed_out());
  EXPECT_FALSE(idle.error().mid_frame()) << "no byte was taken: reading again is safe";

  const std::string whole = frame(R"({"id":5,"body":{"type":"pause"}})");
  ASSERT_TRUE(a.write_all(whole.data(), 6));
  auto half = read_frame<Request>(b);
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().as<FrameError::Io>()->timed_out());
  EXPECT_TRUE(half.error().mid_frame()) << "part of a frame was taken: the stream is out of step";

  // A frame that arrives before the time-out reads normally.
  auto [c, d] = socket_pair();
  ASSERT_TRUE(d.set_read_timeout(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(c.write_all(whole.data(), whole.size()));
  EXPECT_EQ(read_frame<Request>(d), (Request{5, request::Pause{}}));
}

TEST(Frames, BufferGrowsWithTheBytesThatArrive) {
  // A peer announces the largest body and sends a hundred bytes: the reader never asked for
  // (so never held room for) more than its first chunk.
  ScriptStream s{header(MAX_FRAME) + std::string(100, ' ')};
  auto got = read_frame<Request>(s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().as<FrameError::Io>()->unexpected_eof);
  EXPECT_LE(s.largest_ask, 64u * 1024);

  // A large body arriving in small chunks still reads whole.
  const std::string big = "\"" + std::string(300000, 'y') + "\"";
  ScriptStream chunks{frame(big), 4096};
  auto text = read_frame<std::string>(chunks);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 300000u);
}

TEST(Frames, ResponsesAndRequestsTravelBothWays) {
  auto [a, b] = socket_pair();
  const Response answer{9, IpcError::make("not_found", "没有这个文件", false)};
  ASSERT_TRUE(write_frame(a, answer));
  ASSERT_TRUE(write_frame(a, Request{10, request::Status{}}));
  EXPECT_EQ(read_frame<Response>(b), answer);
  EXPECT_EQ(read_frame<Request>(b), (Request{10, request::Status{}}));
}

}  // namespace
}  // namespace tavo_ipc
