// The response union's handshake kinds, the response envelope with its Ok/Err result, the
// error record, and the value form.
#include "tavo_ipc/response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "message_codec.hpp"
#include "tavo_ipc/envelope.hpp"
#include "tavo_ipc/records.hpp"
#include "tavo_ipc/value.hpp"

namespace tavo_ipc {

// A record with the member kinds the answers use (a 32-bit float, a left-out member), described
// here the way every answer record is.
struct Probe {
  // A float, because its text form and its value form print different digits for the same number.
  float score = 0;
  std::optional<std::uint32_t> pages;
  std::optional<std::string> note;
  friend bool operator==(const Probe&, const Probe&) = default;
};

template <>
struct json::Describe<Probe> {
  // Reading errors quote this name, as in "expected struct Probe with 3 elements" further down.
  static constexpr std::string_view name = "struct Probe";
  // The order here is the written order and the position of each member in the array form. An
  // empty pages disappears from the output, while an empty note is still written as null.
  static constexpr auto members =
      std::make_tuple(required("score", &Probe::score), left_out("pages", &Probe::pages, Tail::MayBeMissing),
                      nullable("note", &Probe::note));
};

namespace {

// Gives "ok" when the text reads without error, so an input that is accepted by mistake shows up
// as a plain mismatch against the expected message. Otherwise the result is the text of the
// error's cause, not the message of the error around it.
template <class T>
std::string error_of(std::string_view text) {
  auto got = from_json_bytes<T>(text);
  return got ? std::string("ok") : got.error().cause().value();
}

const response::HelloAck kAck{"zirividud 1.0.2", 1, true};

// Covers writing and reading separately from the round trip, since a writer and a reader that were
// wrong in the same way would still agree with each other.
TEST(ResponseUnion, HandshakeKindsRoundTrip) {
  for (const ResponseBody& body : {ResponseBody{kAck}, ResponseBody{response::Ok{}}}) {
    EXPECT_EQ(from_json_bytes<ResponseBody>(to_json_bytes(body)), body);
  }
  // The tag comes first, then the members in their declared order, with no spaces. The exact text
  // is compared, so a reordered member fails here.
  EXPECT_EQ(to_json_bytes(ResponseBody{kAck}),
            R"({"type":"hello_ack","server":"zirividud 1.0.2","protocol":1,"compatible":true})");
  EXPECT_EQ(to_json_bytes(ResponseBody{response::Ok{}}), R"({"type":"ok"})");
  // The tag may stand last: the reader has to find it before it can know which members to expect,
  // wherever it is in the object.
  EXPECT_EQ(from_json_bytes<ResponseBody>(
                R"({"server":"zirividud 1.0.2","protocol":1,"compatible":true,"type":"hello_ack"})"),
            ResponseBody{kAck});
  // Members the kind does not have are skipped together with their values, nested lists and
  // objects included.
  EXPECT_EQ(from_json_bytes<ResponseBody>(R"({"type":"ok","hits":[1,2],"x":{}})"),
            ResponseBody{response::Ok{}});
  // In the array form the tag is element 0 and the members follow by position, without names.
  EXPECT_EQ(from_json_bytes<ResponseBody>(R"(["hello_ack","s",2,false])"),
            ResponseBody{(response::HelloAck{"s", 2, false})});
}

TEST(ResponseUnion, ReadingErrors) {
  EXPECT_EQ(error_of<ResponseBody>(R"({"type":"hello_ack","server":"s","protocol":1})"),
            "missing field `compatible`");
  // 4294967296 is 2^32, one more than the largest u32, so it is refused as a value out of range
  // rather than wrapped to 0.
  EXPECT_EQ(
      error_of<ResponseBody>(R"({"type":"hello_ack","server":"s","protocol":4294967296,"compatible":true})"),
      "invalid value: integer `4294967296`, expected u32");
  // The tag is not counted: one element after "ok" is length 1, and this kind has no members.
  EXPECT_EQ(error_of<ResponseBody>(R"(["ok",1])"), "invalid length 1, expected 0 elements in sequence");
  // The column is that of the tag's closing quote: in {"type":"OK"} the tag fills columns 9 to 12.
  // Both spellings below have two letters, so they share the suffix. The names follow the union's
  // own order, and a new kind changes this text.
  const std::string kinds =
      "expected one of `hello_ack`, `largest`, `file_duplicates`, `search`, `read`, `timeline`, `similar`, "
      "`tag`, "
      "`sources`, `roots`, `duplicates`, `dead_links`, `settings`, `located`, `status`, `ok` at line 1 "
      "column 12";
  // Tags are matched by exact case, so neither spelling is taken for `ok`.
  EXPECT_EQ(error_of<ResponseBody>(R"({"type":"OK"})"), "unknown variant `OK`, " + kinds);
  EXPECT_EQ(error_of<ResponseBody>(R"({"type":"Ok"})"), "unknown variant `Ok`, " + kinds);
  EXPECT_EQ(error_of<ResponseBody>("7"),
            "invalid type: integer `7`, expected internally tagged enum ResponseBody at line 1 column 1");
}

TEST(ResponseEnvelope, OkAndErrResults) {
  const Response ok{7, ResponseBody{kAck}};
  const Response err{8, IpcError::make("not_ready", "daemon 正在启动", true)};
  EXPECT_EQ(to_json_bytes(err),
            R"({"id":8,"body":{"Err":{"code":"not_ready","message":"daemon 正在启动","retryable":true}}})");
  EXPECT_EQ(to_json_bytes(Response{2, ResponseBody{response::Ok{}}}),
            R"({"id":2,"body":{"Ok":{"type":"ok"}}})");
  for (const Response& r : {ok, err}) EXPECT_EQ(from_json_bytes<Response>(to_json_bytes(r)), r);
  // The id may follow the body, and the union inside "Ok" may use the array form even though the
  // envelope is an object.
  EXPECT_EQ(from_json_bytes<Response>(R"({"body":{"Ok":["ok"]},"id":3})"),
            (Response{3, ResponseBody{response::Ok{}}}));
  // The flag is stored as given, never derived from the code.
  EXPECT_FALSE(IpcError::make("not_ready", "x", false).retryable);
  // The error record can be read by position too: code, message, retryable.
  EXPECT_EQ(from_json_bytes<IpcError>(R"(["internal","disk full",false])"),
            IpcError::make("internal", "disk full", false));
}

TEST(ResponseEnvelope, ResultErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The body must be an object with exactly one key, `Ok` or `Err`. In the first case the inner
  // object closes at column 34 and a comma follows where the brace should be, so the error names
  // column 34, the last byte accepted. A bare "Ok" is a known name without content, while "Fine"
  // already fails as a name, at its closing quote in column 21.
  const Case cases[] = {
      {R"({"id":1,"body":{"Ok":{"type":"ok"},"Err":{}}})", "expected value at line 1 column 34"},
      {R"({"id":1,"body":{"Err":{"code":"c","message":"m","retryable":false},"Ok":{"type":"ok"}}})",
       "expected value at line 1 column 66"},
      {R"({"id":1,"body":{"ok":{"type":"ok"}}})",
       "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 20"},
      {R"({"id":1,"body":"Ok"})", "invalid type: unit variant, expected newtype variant at line 1 column 20"},
      {R"({"id":1,"body":"Fine"})", "unknown variant `Fine`, expected `Ok` or `Err` at line 1 column 21"},
      {R"({"id":1,"body":[]})", "expected value at line 1 column 16"},
      {R"({"id":1,"body":null})", "expected value at line 1 column 16"},
      {R"({"id":1,"body":{}})", "expected value at line 1 column 17"},
      {R"({"id":1,"body":{"Err":{"code":"x","message":"y"}}})",
       "missing field `retryable` at line 1 column 48"},
      {R"({"id":1,"body":{"Err":{"code":"x","message":"y","retryable":null}}})",
       "invalid type: null, expected a boolean at line 1 column 64"},
      {R"({"id":1,"body":{"Err":{"message":"y"}}})", "missing field `code` at line 1 column 37"},
      // A kind's member error inside the envelope: the place just after the union object,
      // whatever follows it.
      {R"({"id":1,"body":{"Ok":{"type":"hello_ack"}}})", "missing field `server` at line 1 column 41"},
      {R"({"body":{"Ok":{"type":"hello_ack"}},"id":1})", "missing field `server` at line 1 column 34"},
      {R"({"id":1,"body":{"Ok":{"type":"hello_ack","server":"s","protocol":1}} })",
       "missing field `compatible` at line 1 column 67"},
      {R"({"id":1,"body":{"Ok":["search",[],"ready",1]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 44"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Response>(c.text), c.error) << c.text;
  // Read on its own, the record reports the column of its closing brace, here the 26th and last
  // byte.
  EXPECT_EQ(error_of<IpcError>(R"({"code":"c","message":"m"})"),
            "missing field `retryable` at line 1 column 26");
  // Both code and message are absent; the first one in declared order is reported.
  EXPECT_EQ(error_of<IpcError>(R"({"retryable":true})"), "missing field `code` at line 1 column 18");
}

TEST(ValueForm, MembersByNameFloatsWidened) {
  // Objects list their members in byte order of the names.
  EXPECT_EQ(to_value(ResponseBody{kAck}).dump(),
            R"({"compatible":true,"protocol":1,"server":"zirividud 1.0.2","type":"hello_ack"})");
  EXPECT_EQ(to_value(ResponseBody{response::Ok{}}).dump(), R"({"type":"ok"})");
  const Settings settings{true, {"/a"}, "deny", SchedulerMode::Eco, "bge-m3"};
  // Byte order puts a name before any longer name that starts with it: "mode" before "model",
  // "sensitive" before "sensitive_mode".
  EXPECT_EQ(
      json::to_value(settings).dump(),
      R"({"bookmark_fetch":true,"mode":"eco","model":"bge-m3","sensitive":["/a"],"sensitive_mode":"deny"})");
  EXPECT_EQ(json::to_value(SchedulerMode::Balanced).dump(), R"("balanced")");
  // A 32-bit float: the shortest digits in the text, the widened value in the value form.
  const Probe probe{0.1f, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_bytes(probe), R"({"score":0.1,"note":null})");
  // 0.1f is not exactly 0.1. Widened to a double it prints as 0.10000000149011612, so the two
  // forms differ for the same member.
  EXPECT_EQ(json::to_value(probe).dump(), R"({"note":null,"score":0.10000000149011612})");
  // A pages of 0 is present and must be written, unlike an empty one. The byte 0xFF can never
  // occur in UTF-8, and both forms replace it with U+FFFD, the bytes EF BF BD.
  const Probe full{2.5f, 0, "x\xFF"};
  EXPECT_EQ(to_json_bytes(full), "{\"score\":2.5,\"pages\":0,\"note\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::to_value(full).dump(), "{\"note\":\"x\xEF\xBF\xBD\",\"pages\":0,\"score\":2.5}");
  // JSON has no NaN, so the number comes out as null.
  EXPECT_EQ(json::to_value(Probe{std::numeric_limits<float>::quiet_NaN(), std::nullopt, std::nullopt}).dump(),
            R"({"note":null,"score":null})");
}

TEST(ValueForm, LeftOutMembersReadBack) {
  const Probe bare{1.0f, std::nullopt, std::nullopt};
  // The integer 1 is accepted for a float, and both optional members may be missing from an
  // object.
  EXPECT_EQ(from_json_bytes<Probe>(R"({"score":1})"), bare);
  EXPECT_EQ(from_json_bytes<Probe>(R"({"score":1,"pages":null})"), bare);
  // By position, a null has to hold the place of each empty member.
  EXPECT_EQ(from_json_bytes<Probe>(R"([1,null,null])"), bare);
  // Only pages may be missing from the array. With one element given, score is read, pages is
  // taken as empty, and note at index 2 fails, which is why the message says length 2 and not 1.
  EXPECT_EQ(error_of<Probe>(R"([1])"),
            "invalid length 2, expected struct Probe with 3 elements at line 1 column 3");
}

}  // namespace
}  // namespace tavo_ipc
