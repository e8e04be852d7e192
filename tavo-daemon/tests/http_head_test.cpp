// The HTTP interface's pieces without a server: the head reader, the checks in their order, the
// answer's head, the token file and the listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "daemon_process.hpp"
#include "http_client.hpp"
#include "tavo_daemon/http.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = tavo_daemon::http;
using Status = http::HeadReader::Status;
using tavo_daemon_test::read_text;

// Feeds `bytes` in pieces of `step` bytes; the status when the reader stopped (or finish()).
std::pair<Status, http::Head> read_head(const std::string& bytes, std::size_t step = 1 << 20,
                                        bool ends = false) {
  http::HeadReader r;
  // The default step exceeds any input used here, so the bytes go in at once; a step of 1 puts
  // every break between two feeds. Empty input skips the loop, and only finish() decides.
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // Dropped here. Tests that care where the body begins call feed() themselves.
    std::size_t used = 0;
    const Status s = r.feed(std::string_view(bytes).substr(at, step), used);
    if (s != Status::More) return {s, r.head()};
  }
  // More means that the reader still wants bytes. With `ends` the stream is declared over, and
  // finish() has to settle on Complete or Invalid.
  return {ends ? r.finish() : Status::More, r.head()};
}

// Whole lines, but no blank line after them, so the caller decides whether the head ends. The
// names are ones the reader does not keep, and they matter only for counts and sizes.
std::string header_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-Filler-" + std::to_string(i) + ": v\r\n";
  return out;
}

// One request combines repeated spaces in the request line, header names in mixed case, a line
// without a colon, a value directly after its colon and two headers given twice.
TEST(HttpHead, ReadsTheLastOfEachHeaderWhateverTheCaseAndStopsAtTheBody) {
  const std::string req =
      "POST  /v1/rpc   HTTP/1.1\r\nhost: a\r\nHOST:  localhost:1 \r\nno colon here\r\n"
      "authorization:Bearer x\r\nContent-Length: 3\r\nConTent-Length: +12\r\n\r\n{\"type\"";
  http::HeadReader r;
  std::size_t used = 0;
  ASSERT_EQ(r.feed(req, used), Status::Complete);
  // `used` counts up to and including the blank line, so the rest is the first part of the body,
  // which arrived in the same read.
  EXPECT_EQ(req.substr(used), "{\"type\"");
  EXPECT_EQ(r.head().method, "POST");
  EXPECT_EQ(r.head().path, "/v1/rpc");
  EXPECT_EQ(r.head().host, "localhost:1");
  EXPECT_EQ(r.head().authorization, "Bearer x");
  // The second Content-Length wins over the 3, and its plus sign is accepted.
  EXPECT_EQ(r.head().content_length, 12u);
  // Byte by byte, and with bare "\n" line ends, the same head.
  auto [s, h] = read_head("POST /v1/rpc HTTP/1.1\nHost: localhost\n\n", 1);
  EXPECT_EQ(s, Status::Complete);
  EXPECT_EQ(h.host, "localhost");
  // A head without Content-Length announces an empty body.
  EXPECT_EQ(h.content_length, 0u);
}

TEST(HttpHead, LinesAndBoundsAndTheEndOfTheStream) {
  const std::string line = "POST /v1/rpc HTTP/1.1\r\n";
  // The request line is not counted: 63 header lines after it are still accepted.
  EXPECT_EQ(read_head(line + header_lines(63) + "\r\n").first, Status::Complete);
  // No blank line was sent, so the refusal comes from the count alone and does not wait for the
  // head to end.
  EXPECT_EQ(read_head(line + header_lines(64)).first, Status::Invalid) << "refused at the 64th line";
  // Pieces of 7 bytes split lines across feeds, which must not change the count. At the limit the
  // reader goes on waiting.
  EXPECT_EQ(read_head(line + header_lines(63), 7).first, Status::More);

  // One line of 8 KiB is fine, one byte more is not, even before its line end arrives.
  const std::string at_bound = "X: " + std::string(8192 - 3, 'a');
  EXPECT_EQ(read_head(line + at_bound + "\r\n\r\n").first, Status::Complete);
  // The 8193rd byte is refused with no line end in sight, so a client cannot make the reader
  // collect an endless line.
  EXPECT_EQ(read_head(line + at_bound + "a", 100).first, Status::Invalid);
  EXPECT_EQ(read_head(std::string(9000, 'G'), 1000).first, Status::Invalid) << "the request line too";
  // The whole head: 16 KiB.
  const std::string big = "X: " + std::string(4100, 'b') + "\r\n";
  EXPECT_EQ(read_head(line + big + big + big + big + "\r\n").first, Status::Invalid);
  EXPECT_EQ(read_head(line + big + big + big + "\r\n").first, Status::Complete);

  // The stream ends: before any byte (refused), after a request line without a path, inside a
  // header line (still read).
  EXPECT_EQ(read_head("", 1, true).first, Status::Invalid);
  // A request line of one word is a complete head with an empty path. Refusing it is left to
  // check_head(), which answers 404.
  auto [s1, h1] = read_head("POST\r\n", 1, true);
  EXPECT_EQ(s1, Status::Complete);
  EXPECT_EQ(h1.method, "POST");
  EXPECT_EQ(h1.path, "");
  // The last line has no line end, and finish() still takes it as a header.
  auto [s2, h2] = read_head("GET / HTTP/1.1\r\nHost: 127.0.0.1", 5, true);
  EXPECT_EQ(s2, Status::Complete);
  EXPECT_EQ(h2.host, "127.0.0.1");
  // The unfinished line becomes the 64th when the stream ends, so finish() applies the same limit
  // as feed().
  EXPECT_EQ(read_head(line + header_lines(63) + "X: last", 1 << 20, true).first, Status::Invalid);
}

TEST(HttpHead, HostsAllowedAndRefused) {
  const std::vector<std::pair<std::string, bool>> cases = {{"localhost", true},
                                                           {"localhost:7739", true},
                                                           {"LOCALHOST", true},
                                                           {"127.0.0.1", true},
                                                           {"127.0.0.1:80", true},
                                                           {"[::1]:7739", true},
                                                           {"[::1]", true},
                                                           {"[::1", true},
                                                           {"localhost:", true},
                                                           {"::1", false},
                                                           {"", false},
                                                           {"localhost.evil", false},
                                                           {"localhost@evil", false},
                                                           {"evil:localhost", false},
                                                           {"localhost:80x", false},
                                                           {"127.0.0.2", false},
                                                           {"[::1]x", true},
                                                           {"0x7f.1", false},
                                                           {"localhost:80:80", false}};
  for (const auto& [value, allowed] : cases) EXPECT_EQ(http::host_allowed(value), allowed) << value;
  EXPECT_EQ(http::host_without_port("[::1]x"), "::1") << "what follows the bracket is not looked at";
}

// The scheme must be written exactly "Bearer" and be followed by a space, not a tab. More spaces
// before the token and after it are ignored; the token itself has to match in length and in every
// character.
TEST(HttpHead, BearerTokenRules) {
  const std::string token(64, 'a');
  EXPECT_TRUE(http::bearer_matches("Bearer " + token, token));
  EXPECT_TRUE(http::bearer_matches("Bearer    " + token + "  ", token));
  EXPECT_FALSE(http::bearer_matches("bearer " + token, token));
  EXPECT_FALSE(http::bearer_matches("BEARER " + token, token));
  EXPECT_FALSE(http::bearer_matches("Bearer\t" + token, token));
  EXPECT_FALSE(http::bearer_matches("Bearer " + token + "a", token));
  EXPECT_FALSE(http::bearer_matches("Bearer " + token.substr(1), token));
  // Same length and different only in the last character, so comparing a prefix would not be
  // enough.
  EXPECT_FALSE(http::bearer_matches("Bearer " + std::string(63, 'a') + "b", token));
  EXPECT_FALSE(http::bearer_matches("Bearer ", token));
  EXPECT_FALSE(http::bearer_matches("Basic " + token, token));
  EXPECT_FALSE(http::bearer_matches("", token));
}

TEST(HttpHead, ContentLengthValues) {
  // The largest value stands for everything that is not a usable number. It lies above the body
  // limit, so check_head() refuses it as too large and needs no separate error.
  constexpr auto big = std::numeric_limits<std::uint64_t>::max();
  // One plus sign and leading zeros are accepted; a minus sign, an exponent, a hexadecimal prefix
  // and inner spaces are not. 18446744073709551615 is the largest value itself, and one more would
  // overflow, so both end at the same result and neither wraps round to a small length.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {{"0", 0},
                                                                    {"5", 5},
                                                                    {"+5", 5},
                                                                    {"007", 7},
                                                                    {"1048576", 1048576},
                                                                    {"", big},
                                                                    {"+", big},
                                                                    {"1e3", big},
                                                                    {"-1", big},
                                                                    {"++5", big},
                                                                    {"5 5", big},
                                                                    {"0x10", big},
                                                                    {"18446744073709551615", big},
                                                                    {"18446744073709551616", big},
                                                                    {"99999999999999999999999", big}};
  for (const auto& [value, want] : cases) EXPECT_EQ(http::content_length_value(value), want) << value;
}

TEST(HttpHead, ChecksComeInTheirOrder) {
  const std::string token(64, 'c');
  // A head that passes every check. The cases below change a copy of it, so each refusal comes
  // from what that case changed.
  http::Head good{"POST", "/v1/rpc", "localhost:9", "Bearer " + token, 10};
  EXPECT_EQ(http::check_head(good, token), std::nullopt);
  // Applies the change to a copy of `good` and returns the status and message, or nullopt when the
  // head still passes.
  const auto refusal = [&](auto change) {
    http::Head h = good;
    change(h);
    auto r = http::check_head(h, token);
    return r ? std::optional<std::pair<int, std::string>>({r->status, r->message}) : std::nullopt;
  };
  using R = std::optional<std::pair<int, std::string>>;
  // Everything wrong at once: the Host is looked at first, then the token, path, method, length.
  EXPECT_EQ(refusal([](http::Head& h) {
              h = {"GET", "/x", std::nullopt, std::nullopt, ~0ull};
            }),
            R({403, "Host 不允许"}));
  EXPECT_EQ(refusal([](http::Head& h) {
              h = {"GET", "/x", "localhost", std::nullopt, ~0ull};
            }),
            R({401, "需要 bearer token"}));
  EXPECT_EQ(refusal([&](http::Head& h) {
              h = {"GET", "/x", "localhost", "Bearer " + token, ~0ull};
            }),
            R({404, "没有这个路径"}));
  EXPECT_EQ(refusal([&](http::Head& h) {
              h = {"GET", "/v1/rpc", "localhost", "Bearer " + token, ~0ull};
            }),
            R({405, "只接受 POST"}));
  // The path is compared as a whole, so a query string makes it an unknown path.
  EXPECT_EQ(refusal([](http::Head& h) { h.path = "/v1/rpc?x=1"; }), R({404, "没有这个路径"}));
  EXPECT_EQ(refusal([](http::Head& h) { h.path = ""; }), R({404, "没有这个路径"}));
  // Methods are case-sensitive.
  EXPECT_EQ(refusal([](http::Head& h) { h.method = "post"; }), R({405, "只接受 POST"}));
  // 1048576 bytes are the most a body may have; this is one more, and the next line is exactly at
  // the limit.
  EXPECT_EQ(refusal([](http::Head& h) { h.content_length = 1048577; }), R({413, "请求体太大"}));
  EXPECT_EQ(refusal([](http::Head& h) { h.content_length = 1048576; }), std::nullopt);
  EXPECT_EQ(refusal([](http::Head& h) { h.host = ""; }), R({403, "Host 不允许"}));
}

TEST(HttpHead, StatusTableAndAnswerHead) {
  // A code that is not in the table, such as "anything", falls back to 500.
  const std::vector<std::pair<std::string, int>> codes = {
      {"invalid_request", 400}, {"unauthorized", 401}, {"access_denied", 403}, {"not_found", 404},
      {"not_ready", 503},       {"internal", 500},     {"anything", 500}};
  for (const auto& [code, status] : codes) EXPECT_EQ(http::status_for(code), status) << code;
  // Compared byte by byte, with the blank line that ends the head. The length is passed in, so the
  // caller must send exactly that many bytes after it.
  EXPECT_EQ(http::answer_head(200, 12),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 12\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  // The extra header comes last, directly before the blank line, and only a 401 has it.
  EXPECT_NE(http::answer_head(401, 0).find("\r\nWWW-Authenticate: Bearer\r\n\r\n"), std::string::npos);
  EXPECT_EQ(http::answer_head(413, 0).find("WWW-Authenticate"), std::string::npos);
  // 32 is the length of this status line with its "\r\n", so the reason text is checked to its
  // end.
  EXPECT_EQ(http::answer_head(413, 0).substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n");
  EXPECT_EQ(http::answer_head(405, 0).substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
  EXPECT_EQ(http::error_json("not_found", "没有这个路径"),
            R"({"code":"not_found","message":"没有这个路径","retryable":false})");
}

TEST(HttpHead, ManagementKinds) {
  namespace rq = tavo_ipc::request;
  // These kinds are refused over HTTP. A new kind of request that controls the service belongs in
  // this list.
  const std::vector<tavo_ipc::RequestBody> refused = {rq::Pause{},    rq::Resume{},  rq::Reindex{},
                                                      rq::Shutdown{}, rq::Locate{1}, rq::SetSettings{},
                                                      rq::SetRoots{}};
  for (const auto& b : refused) EXPECT_TRUE(http::is_management(b)) << tavo_ipc::to_json_bytes(b);
  // Reading the settings and roots is served although setting them is refused.
  const std::vector<tavo_ipc::RequestBody> served = {rq::Hello{"x", 1}, rq::Status{},      rq::Search{},
                                                     rq::Warm{},        rq::GetSettings{}, rq::GetRoots{}};
  for (const auto& b : served) EXPECT_FALSE(http::is_management(b)) << tavo_ipc::to_json_bytes(b);
}

// Puts a token file of a chosen text and mode in a temporary directory and looks at what
// ensure_token() leaves there.
class HttpToken : public ::testing::Test {
 protected:
  fs::path path() const { return dir / "http.token"; }
  void write(const std::string& text, mode_t mode) {
    // Removing first makes the file a new one: opening an existing path would follow a link, block
    // on a FIFO or fail on a read-only file. The mode is set after the text is written, because
    // the umask limits the mode at creation and a file of mode 0400 could not be opened for
    // writing by an ordinary user.
    fs::remove(path());
    { std::ofstream(path()) << text; }
    ::chmod(path().c_str(), mode);
  }
  mode_t mode() const {
    // The structure starts at zero, so a path that does not exist reads as mode 0. lstat() looks
    // at a link itself and not at its target.
    struct stat st {};
    ::lstat(path().c_str(), &st);
    // Cuts off the bits for the file type and keeps the permissions with the set-id and sticky
    // bits.
    return st.st_mode & 07777;
  }
  // Tells a token the service made from an adopted one: 64 lower-case hexadecimal digits, while
  // the planted texts here are runs of other characters.
  static bool is_new_token(const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  tavo_test::TempDir dir;
};

TEST_F(HttpToken, PathBesideTheDatabase) {
  EXPECT_EQ(http::token_path("/a/b/tavo.db"), fs::path("/a/b/http.token"));
  // A bare file name has no directory part, so the token goes to the current directory.
  EXPECT_EQ(http::token_path("tavo.db"), fs::path("./http.token"));
}

TEST_F(HttpToken, MadeOnceThenReused) {
  auto first = http::ensure_token(path());
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(is_new_token(*first));
  EXPECT_EQ(read_text(path()), *first) << "no line end";
  EXPECT_EQ(mode(), 0600u);
  // The second call has to find and return the stored token; a new one at each start would lock
  // out clients that read the old one.
  auto again = http::ensure_token(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // A different path gets a different token, so the value is not a constant.
  auto other = http::ensure_token(dir / "other.token");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

// A file is kept only if it is a regular file of this user, closed to others, and holds a long
// enough text. Anything else is replaced by a new token, without an error.
TEST_F(HttpToken, AdoptedOnlyWhenItCannotHaveBeenPlanted) {
  const std::string forty(40, 'k');
  // 40 characters and a line end, owner-only but not 0600: adopted, trimmed, made 0600.
  write(forty + "\n", 0400);
  auto t = http::ensure_token(path());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, forty);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read_text(path()), forty + "\n") << "an adopted file keeps its text";

  struct Case {
    std::string name;
    // Run just before its own check, since all the cases use the same path and each would
    // overwrite the one before.
    std::function<void()> make;
  };
  // The length counts after trimming: the second entry has 35 characters in the file but only 31
  // without its white space. The entries after it hold 40 bytes, so there it is the mode, the
  // encoding, the owner or the file type that causes the refusal.
  const std::vector<Case> replaced = {
      {"31 characters", [&] { write(std::string(31, 'k'), 0600); }},
      {"only white space around 31", [&] { write("  " + std::string(31, 'k') + " \n", 0600); }},
      {"group-readable", [&] { write(forty, 0640); }},
      {"world-readable", [&] { write(forty, 0604); }},
      {"not UTF-8", [&] { write(std::string(40, '\xff'), 0600); }},
      {"another user's",
       [&] {
         write(forty, 0600);
         ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
       }},
      {"a link to a good file",
       [&] {
         // A link cannot be created where a file already exists.
         fs::remove(path());
         { std::ofstream(dir / "target") << forty; }
         ::chmod((dir / "target").c_str(), 0600);
         fs::create_symlink(dir / "target", path());
       }},
      {"a FIFO", [&] {
         fs::remove(path());
         // Opening a FIFO for reading normally blocks until a writer comes, so an ensure_token()
         // that simply opened the path would hang here.
         ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
       }}};
  for (const Case& c : replaced) {
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // chown needs root
    // A failed ASSERT inside `make` leaves only that function, and the loop goes on with whatever
    // is at the path.
    c.make();
    auto token = http::ensure_token(path());
    ASSERT_TRUE(token) << c.name << ": " << token.error().full();
    EXPECT_TRUE(is_new_token(*token)) << c.name;
    // Several of these files hold exactly `forty`, so this shows that the text was not taken over,
    // not even through the link.
    EXPECT_NE(*token, forty) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    // lstat() does not follow links, so this fails if the link is still there, even one that leads
    // to a regular file.
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // The returned token and the stored one must agree, or clients that read the file would be
    // refused.
    EXPECT_EQ(read_text(path()), *token) << c.name;
  }
  EXPECT_EQ(read_text(dir / "target"), forty) << "the link's target is left alone";
}

TEST_F(HttpToken, ACreationThatFailsStopsWithThePath) {
  fs::create_directory(path());  // cannot be removed by unlink, nor created over
  auto t = http::ensure_token(path());
  ASSERT_FALSE(t);
  // message() names the step and the path. The executable prints the same text on stderr, followed
  // by a colon and the cause.
  EXPECT_EQ(t.error().message(), "创建 " + path().string());
}

TEST(HttpListener, LoopbackCloseOnExecAndRebindsOverTimeWait) {
  auto l = http::bind(0);
  ASSERT_TRUE(l) << l.error().full();
  // The service re-executes itself after a settings change. A listener inherited by the new
  // program would keep the port busy and make its own bind fail.
  EXPECT_TRUE(::fcntl(l->get(), F_GETFD) & FD_CLOEXEC);
  auto addr = http::local_address(*l, 0);
  ASSERT_TRUE(addr);
  // Only the loopback address is bound, so other machines cannot connect.
  ASSERT_EQ(addr->rfind("127.0.0.1:", 0), 0u) << *addr;
  const std::uint16_t port = tavo_daemon_test::port_of(*addr);
  {
    // The server side closes first, so its end of the connection sits in TIME_WAIT.
    tavo_daemon_test::TcpClient c(port);
    ASSERT_TRUE(c.connected());
    // The connect above has already succeeded, because the kernel completes it in the listener's
    // queue. One thread can therefore play both sides.
    tavo_daemon::server::Fd accepted(::accept(l->get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    accepted.reset();
    // Reads up to the end of the stream, so the server's close has arrived before `c` closes its
    // own side at the end of the block. That order is what puts the waiting state on the server's
    // port.
    EXPECT_TRUE(c.read_all());
  }
  // With the listener closed, only the waiting connection is left on the port.
  l->reset();
  // Linux refuses this bind while a connection is in TIME_WAIT unless the socket allows the
  // address to be reused.
  auto again = http::bind(port);
  ASSERT_TRUE(again) << again.error().full();
  // Reuse must not go so far that two listeners share the port: while `again` is open, another
  // bind has to fail.
  auto taken = http::bind(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "监听 127.0.0.1:" + std::to_string(port));
}

}  // namespace
