// The desktop "rpc" command's two ends: reading the request from the argument value, with the
// exact JSON-string error values the page receives, and the answer text for every kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "random.hpp"
#include "support.hpp"
#include "tavo_ipc/bridge/command.hpp"

namespace tavo_ipc::testing {
namespace {

using nlohmann::json;

// The error value the page would get for `argument` (a JSON text), or "ok".
std::string rpc_error(std::string_view argument) {
  // The argument is parsed into a JSON value first, as the bridge takes values and not text. The
  // cases must therefore be well-formed JSON, since a syntax error throws here before the bridge
  // is reached.
  auto got = bridge::from_command("rpc", "body", bridge::CallPayload(json::parse(argument)));
  return got ? std::string("ok") : bridge::error_value(got.error());
}

// For arguments that should be accepted. A refusal is recorded as a failure with its error value,
// and a default request is returned so that the calling test can go on.
RequestBody rpc_request(std::string_view argument) {
  auto got = bridge::from_command("rpc", "body", bridge::CallPayload(json::parse(argument)));
  EXPECT_TRUE(got) << argument << " -> " << (got ? "" : bridge::error_value(got.error()));
  return got ? *got : RequestBody{};
}

TEST(Bridge, ErrorValuesAreBareJsonStrings) {
  struct Case {
    std::string argument;
    std::string error;
  };
  // The key is matched by exact case, and an argument that is no object at all counts as one
  // without the key. A "body" of null is different: the key is there and its value has the wrong
  // type. A string holding JSON text is not parsed a second time. Its quotes are escaped twice in
  // the result, once by the message that quotes the string and once by the JSON string around the
  // message. The integer 18446744073709551616 is 2^64, too large for any integer the value can
  // hold, so it is already a floating point number when the reader sees it.
  const Case cases[] = {
      {R"({})", R"("invalid args `body` for command `rpc`: command rpc missing required key body")"},
      {R"({"Body":{"type":"status"}})",
       R"("invalid args `body` for command `rpc`: command rpc missing required key body")"},
      {R"([{"type":"status"}])",
       R"("invalid args `body` for command `rpc`: command rpc missing required key body")"},
      {R"(null)", R"("invalid args `body` for command `rpc`: command rpc missing required key body")"},
      {R"({"body":null})",
       R"("invalid args `body` for command `rpc`: invalid type: null, expected internally tagged enum RequestBody")"},
      {R"({"body":true})",
       R"("invalid args `body` for command `rpc`: invalid type: boolean `true`, expected internally tagged enum RequestBody")"},
      {R"({"body":12})",
       R"("invalid args `body` for command `rpc`: invalid type: integer `12`, expected internally tagged enum RequestBody")"},
      {R"({"body":"{\"type\":\"status\"}"})",
       R"("invalid args `body` for command `rpc`: invalid type: string \"{\\\"type\\\":\\\"status\\\"}\", expected internally tagged enum RequestBody")"},
      {R"({"body":{}})", R"("invalid args `body` for command `rpc`: missing field `type`")"},
      {R"({"body":[]})", R"("invalid args `body` for command `rpc`: missing field `type`")"},
      {R"({"body":{"type":7}})",
       R"("invalid args `body` for command `rpc`: invalid type: integer `7`, expected variant identifier")"},
      {R"({"body":{"type":"Search","query":"q","limit":1}})",
       R"("invalid args `body` for command `rpc`: unknown variant `Search`, expected one of `hello`, `search`, `read`, )"
       R"(`status`, `timeline`, `similar`, `tag`, `sources`, `confirm_tag`, `remove_tag`, `get_roots`, `warm`, )"
       R"(`set_roots`, `download_model`, `bookmark_duplicates`, `bookmark_dead_links`, `pause`, `resume`, )"
       R"(`get_settings`, `set_settings`, `reindex`, `shutdown`, `locate`, `largest`, `file_duplicates`")"},
      {R"({"body":{"type":"search","query":"q"}})",
       R"("invalid args `body` for command `rpc`: missing field `limit`")"},
      {R"({"body":{"type":"search","query":"q","limit":-1}})",
       R"("invalid args `body` for command `rpc`: invalid value: integer `-1`, expected u32")"},
      {R"({"body":{"type":"search","query":"q","limit":1.5}})",
       R"("invalid args `body` for command `rpc`: invalid type: floating point `1.5`, expected u32")"},
      {R"({"body":{"type":"read","item_id":18446744073709551616,"level":"full","section":null,"page":null}})",
       R"("invalid args `body` for command `rpc`: invalid type: floating point `1.8446744073709552e19`, expected i64")"},
      {R"({"body":{"type":"set_settings","settings":{"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny","mode":"eco","model":null}}})",
       R"("invalid args `body` for command `rpc`: invalid type: null, expected a string")"},
      {R"({"body":["status",1]})",
       R"("invalid args `body` for command `rpc`: invalid length 1, expected 0 elements in sequence")"},
      {R"({"body":["similar",3,5,7]})",
       R"("invalid args `body` for command `rpc`: invalid length 3, expected 2 elements in sequence")"},
      {R"({"body":["search","q"]})",
       R"("invalid args `body` for command `rpc`: invalid length 2, expected struct variant RequestBody::Search with 3 elements")"},
      {R"({"body":{"type":"locate","item_id":"3"}})",
       R"("invalid args `body` for command `rpc`: invalid type: string \"3\", expected i64")"},
  };
  for (const Case& c : cases) {
    const std::string error = rpc_error(c.argument);
    // The quotes around the message are part of the compared text, because the error value is
    // itself JSON.
    EXPECT_EQ(error, c.error) << c.argument;
    // A value has no position, whatever the same request would carry as text.
    EXPECT_EQ(error.find(" at line "), std::string::npos) << error;
  }

  // The payload is refused for being bytes, whatever the bytes contain.
  auto bytes = bridge::from_command("rpc", "body", bridge::CallPayload(bridge::Bytes{{0x7b, 0x7d}}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(
      bridge::error_value(bytes.error()),
      R"("invalid args `body` for command `rpc`: command rpc expected a value for key body but the IPC call used )"
      R"(a bytes payload")");
  // Parsing the error value gives back the plain message, which proves that it is one JSON string
  // with nothing added.
  EXPECT_EQ(json::parse(bridge::error_value(bytes.error())).get<std::string>(), bytes.error().message());
}

// The body nests as deep as a message may and no deeper: the limit of the socket, with its
// text and without a position, also far past the depth the call stack could follow.
TEST(Bridge, NestingLimit) {
  // The body object is the first level; "pad" holds the rest.
  const auto argument = [](std::size_t levels) {
    // The object takes one level, so levels - 1 brackets are opened and closed: 127 levels means
    // 126 pairs. The count must be at least 1, or the unsigned subtraction wraps around.
    return R"({"body":{"type":"status","pad":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}}";
  };
  // 127 is the deepest body accepted. "pad" is not a member of the request, yet its nesting counts
  // although its value is skipped.
  EXPECT_TRUE(std::holds_alternative<request::Status>(rpc_request(argument(127))));
  // 128 is the first depth refused. The two large ones would exhaust the stack if any step
  // followed the nesting by recursion without checking the limit first.
  for (const std::size_t levels : {128, 20000, 100000}) {
    EXPECT_EQ(rpc_error(argument(levels)),
              R"("invalid args `body` for command `rpc`: recursion limit exceeded")")
        << levels;
  }
  // The same limit holds when the body is itself an array. The depth is reported here, not the
  // missing or wrong tag.
  EXPECT_EQ(rpc_error(R"({"body":)" + std::string(128, '[') + std::string(128, ']') + "}"),
            R"("invalid args `body` for command `rpc`: recursion limit exceeded")");
}

TEST(Bridge, RequestsInBothForms) {
  EXPECT_TRUE(std::holds_alternative<request::Status>(rpc_request(R"({"body":["status"]})")));
  // "query" belongs to another kind and "n" to none; both are ignored.
  EXPECT_TRUE(std::holds_alternative<request::Status>(
      rpc_request(R"({"body":{"type":"status","query":"x","n":[1]}})")));
  // The elements after the tag fill the members in order, and a negative id is a valid i64.
  EXPECT_EQ(rpc_request(R"({"body":["similar",-4,12]})"), RequestBody(request::Similar{-4, 12}));
  // Keys beside "body" in the argument do not matter. The missing filters read as a default
  // Filters, and the members may come in any order.
  EXPECT_EQ(rpc_request(R"({"other":1,"body":{"limit":50,"query":"报告","type":"search"},"z":null})"),
            RequestBody(request::Search{"报告", Filters{}, 50}));
  // The record's own default model, also on its way through the bridge.
  const auto set = std::get<request::SetSettings>(
      rpc_request(R"({"body":{"type":"set_settings","settings":[false,["/s"],"outline","balanced"]}})"));
  // The settings array above has four elements and ends before the model.
  EXPECT_EQ(set.settings.model, "bge-m3");
  // Every request kind read from its value gives the value it was written from.
  Random rng(0xb71d6e);
  // The remainder walks through the 25 kinds in turn, so each gets 20 requests with different
  // members. The number has to match the union: with fewer, the last kinds would go untested.
  for (std::size_t i = 0; i < 25 * 20; ++i) {
    RequestBody request;
    rng.fill_kind(request, i % 25);
    // Goes through the written text to build the value, so the names and number forms are those
    // the writer really produces.
    const json argument = {{"body", json::parse(to_json_bytes(request))}};
    auto back = bridge::from_command("rpc", "body", bridge::CallPayload(argument));
    // Stops at the first failure, because the result is dereferenced on the next line.
    ASSERT_TRUE(back) << argument.dump() << " -> " << bridge::error_value(back.error());
    ASSERT_EQ(*back, request) << argument.dump();
  }
}

TEST(Bridge, AnswerIsTheBareCompactText) {
  // The answer is the union alone: no id and no "Ok" around it, unlike the response envelope.
  EXPECT_EQ(bridge::body(ResponseBody(response::Ok{})), R"({"type":"ok"})");
  EXPECT_EQ(bridge::body(ResponseBody(response::HelloAck{"zirividud 1.0.2", 1, true})),
            R"({"type":"hello_ack","server":"zirividud 1.0.2","protocol":1,"compatible":true})");
  Random rng(0xa45e);
  // 160 answers, ten for each of the 16 kinds.
  for (std::size_t i = 0; i < 16 * 10; ++i) {
    ResponseBody body;
    rng.fill_kind(body, i % 16);
    // The text written for the body elsewhere is the reference, so the bridge cannot drift into a
    // form of its own.
    const std::string expected = to_json_bytes(body);
    EXPECT_EQ(bridge::body(body), expected);
  }
}

}  // namespace
}  // namespace tavo_ipc::testing
