// A whole conversation over a real socket: a fake service answers each of the 25 request kinds
// with a canned answer of the kind the protocol pairs it with, and the client decodes every
// one of the 16 response kinds back to the value that was sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "random.hpp"
#include "tavo_ipc/client.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/frame.hpp"
#include "tests/fake_service.hpp"

namespace tavo_ipc::testing {
namespace {

namespace fs = std::filesystem;

// Which response kind answers which request kind.
const std::map<std::string_view, std::string_view> kAnswerKind = {
    {"hello", "hello_ack"},
    {"search", "search"},
    {"read", "read"},
    {"status", "status"},
    {"timeline", "timeline"},
    {"similar", "similar"},
    {"tag", "tag"},
    {"sources", "sources"},
    {"confirm_tag", "tag"},
    {"remove_tag", "tag"},
    {"get_roots", "roots"},
    {"warm", "ok"},
    {"set_roots", "ok"},
    {"download_model", "ok"},
    {"bookmark_duplicates", "duplicates"},
    {"bookmark_dead_links", "dead_links"},
    {"pause", "ok"},
    {"resume", "ok"},
    {"get_settings", "settings"},
    {"set_settings", "ok"},
    {"reindex", "ok"},
    {"shutdown", "ok"},
    {"locate", "located"},
    {"largest", "largest"},
    {"file_duplicates", "file_duplicates"},
};

template <class U>
std::string_view tag_of(const U& u) {
  return std::visit([](const auto& kind) { return json::Describe<std::decay_t<decltype(kind)>>::tag; },
                    static_cast<const typename U::Kinds&>(u));
}

template <class U, std::size_t... I>
std::size_t kind_index(std::string_view tag, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  ((json::Describe<std::variant_alternative_t<I, typename U::Kinds>>::tag == tag ? (found = I) : 0), ...);
  return found;
}

// The canned answer of one response kind: random members, the same for every call.
ResponseBody canned(std::string_view kind) {
  constexpr std::size_t n = std::variant_size_v<ResponseBody::Kinds>;
  const std::size_t index = kind_index<ResponseBody>(kind, std::make_index_sequence<n>{});
  EXPECT_LT(index, n) << kind;
  Random rng(0xca77ed00 + index);
  ResponseBody body;
  rng.fill_kind(body, index);
  return body;
}

// Serves one connection until the client closes it: the handshake, then each request with a
// canned answer of its kind.
void serve(UnixStream& conn) {
  for (;;) {
    auto request = read_frame<Request>(conn);
    if (!request) return;  // the client closed the connection
    const std::string_view kind = tag_of(request->body);
    const ResponseBody body = kind == "hello" && request->id == 1
                                  ? ResponseBody(response::HelloAck{"zirividud 1.0.2", 1, true})
                                  : canned(kAnswerKind.at(kind));
    if (!write_frame(conn, Response{request->id, body})) return;
  }
}

TEST(Conversation, EveryRequestKindGetsItsAnswerKind) {
  constexpr std::size_t kRequestKinds = std::variant_size_v<RequestBody::Kinds>;
  ASSERT_EQ(kRequestKinds, kAnswerKind.size());
  std::set<std::string_view> decoded;
  {
    FakeService service(serve);
    auto client = Client::connect(service.path(), "tavo-desktop");
    ASSERT_TRUE(client) << client.error().message();
    Random rng(0xc0ffee);
    for (std::size_t i = 0; i < kRequestKinds; ++i) {
      RequestBody request;
      rng.fill_kind(request, i);
      const std::string_view kind = tag_of(request);
      auto answer = client->request(request);
      ASSERT_TRUE(answer) << kind << ": " << answer.error().message();
      EXPECT_EQ(tag_of(*answer), kAnswerKind.at(kind));
      EXPECT_EQ(*answer, canned(kAnswerKind.at(kind))) << kind;
      decoded.insert(tag_of(*answer));
    }
    EXPECT_EQ(client->next_id(), kRequestKinds + 2);
  }
  EXPECT_EQ(decoded.size(), std::variant_size_v<ResponseBody::Kinds>);
}

}  // namespace
}  // namespace tavo_ipc::testing
