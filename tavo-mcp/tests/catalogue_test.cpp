/*
 * Pins the tool catalogue that clients receive: its order, text lengths, member order and input
 * schemas. The tests read the JSON from `tools()` and address tools by position, so a new or moved
 * tool shifts the indices used here. No server or service takes part. One recursive walk checks
 * rules that hold for all schemas, and the remaining checks fix details of single tools.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tavo_mcp/server.hpp"
#include "tavo_mcp/tools.hpp"

namespace {

using tavo_mcp::Json;

TEST(Catalogue, EightToolsInOrderWithTheirDescriptionLengths) {
  const Json list = tavo_mcp::tools();
  // Lengths are in bytes, not characters, so a character outside ASCII counts for more than one.
  // Any edit to a description has to be matched here.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"search", 814},  {"read", 537},    {"status", 96},      {"timeline", 250},
      {"similar", 300}, {"largest", 627}, {"duplicates", 309}, {"tag", 155}};
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i]["name"], expected[i].first);
    EXPECT_EQ(list[i]["description"].get<std::string>().size(), expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(tavo_mcp::instructions().size(), 191u);
  // A second call must give an equal catalogue; clients may ask for the list more than once.
  EXPECT_EQ(list, tavo_mcp::tools());
  // Only the instructions and the tag tool name the product.
  for (const auto& tool : list)
    EXPECT_EQ(tool["description"].get<std::string>().find("Sorvanta") != std::string::npos,
              tool["name"] == "tag");
  EXPECT_NE(std::string(tavo_mcp::instructions()).find("Sorvanta"), std::string::npos);
}

// Objects are dumped with their members in name order: description, inputSchema, name. The text is
// checked at its start and end, which fixes that order without repeating the long descriptions.
TEST(Catalogue, MembersComeOutSortedByName) {
  const std::string text = tavo_mcp::tools().dump();
  EXPECT_EQ(text.rfind("[{\"description\":", 0), 0u);
  const std::string status = tavo_mcp::tools()[2].dump();
  EXPECT_NE(
      status.find("\"inputSchema\":{\"additionalProperties\":false,\"properties\":{},\"type\":\"object\"},"
                  "\"name\":\"status\"}"),
      std::string::npos)
      << status;
  const std::string read = tavo_mcp::tools()[1]["inputSchema"].dump();
  EXPECT_EQ(read.rfind("{\"additionalProperties\":false,\"properties\":{", 0), 0u);
  EXPECT_NE(read.find("},\"required\":[\"item_id\"],\"type\":\"object\"}"), std::string::npos);
}

TEST(Catalogue, SchemasFollowTheirContract) {
  const Json list = tavo_mcp::tools();
  // Every object schema, nested ones included, refuses unknown members; every number is an integer.
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& v, const std::string& where) {
    // The path grows with each member, as in search/properties/filters, so a failure names the
    // schema at fault. List elements keep the path of their list.
    if (v.is_object()) {
      // The comparison with "object" matters as well as the member: a map of properties may itself
      // have a member called "type".
      if (v.contains("type") && v["type"] == "object") {
        EXPECT_EQ(v["additionalProperties"], false) << where;
      }
      for (const auto& [k, m] : v.items()) walk(m, where + "/" + k);
    } else if (v.is_array()) {
      for (const auto& m : v) walk(m, where);
    } else if (v.is_number()) {
      EXPECT_TRUE(v.is_number_integer()) << where;
    }
  };
  for (const auto& tool : list) walk(tool["inputSchema"], tool["name"]);

  EXPECT_EQ(list[2]["inputSchema"]["properties"], Json::object());
  // These are status, largest and duplicates, which can be called without arguments. Their schemas
  // leave `required` out instead of listing nothing.
  for (const int i : {2, 5, 6}) EXPECT_FALSE(list[i]["inputSchema"].contains("required")) << list[i]["name"];
  EXPECT_EQ(list[3]["inputSchema"]["required"], Json::array({"from", "to"}));
  EXPECT_EQ(list[7]["inputSchema"]["required"], Json::array({"item_id", "tags"}));
  const Json time_list = Json::array({"string", "integer"});
  EXPECT_EQ(list[3]["inputSchema"]["properties"]["from"]["type"], time_list);
  EXPECT_EQ(list[3]["inputSchema"]["properties"]["to"]["type"], time_list);
  // A reference into `list`, which has to stay alive while it is used.
  const Json& search_time = list[0]["inputSchema"]["properties"]["filters"]["properties"]["time"];
  EXPECT_EQ(search_time["properties"]["from"], Json({{"type", time_list}}));
  EXPECT_FALSE(search_time.contains("required"));
  const Json& timeline_filters = list[3]["inputSchema"]["properties"]["filters"];
  // The timeline takes its range from its own `from` and `to`, so its filters offer no time.
  EXPECT_FALSE(timeline_filters.contains("description"));
  EXPECT_FALSE(timeline_filters["properties"].contains("time"));
  EXPECT_FALSE(timeline_filters["properties"].contains("exclude_kinds"));
  EXPECT_EQ(list[4]["inputSchema"]["properties"]["item_id"], Json({{"type", "integer"}}));
  const Json& tag_items = list[7]["inputSchema"]["properties"]["tags"];
  EXPECT_EQ(tag_items["minItems"], 1);
  EXPECT_EQ(tag_items["items"]["anyOf"][0], Json({{"type", "string"}, {"minLength", 1}}));
  EXPECT_EQ(tag_items["items"]["anyOf"][1]["properties"]["facet"]["enum"],
            Json::array({"client", "project", "kind", "custom"}));
  // The same range and default that `build_request` applies to a search limit; a change to one
  // needs the other.
  EXPECT_EQ(list[0]["inputSchema"]["properties"]["limit"],
            Json({{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10}}));
  // This maximum is stated in the schema only: `build_request` passes a timeline limit of 9999 on
  // unchanged.
  EXPECT_EQ(list[3]["inputSchema"]["properties"]["limit"]["maximum"], 500);
}

}  // namespace
