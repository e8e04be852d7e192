// The response union as a whole: every kind is known by its wire name, in the table's order.
#include <gtest/gtest.h>

#include "support.hpp"

namespace tavo_ipc::testing {
namespace {

TEST(ResponseUnion, UnknownKindListsEveryKindInTableOrder) {
  const std::string expected =
      "unknown variant `Status`, expected one of `hello_ack`, `largest`, `file_duplicates`, `search`, `read`, "
      "`timeline`, `similar`, `tag`, `sources`, `roots`, `duplicates`, `dead_links`, `settings`, `located`, "
      "`status`, `ok` at line 1 column 16";
  EXPECT_EQ(body_error(R"({"type":"Status"})"), expected);
  EXPECT_EQ(body_error(R"({"type":"dead_links"})"), "missing field `items`");
}

}  // namespace
}  // namespace tavo_ipc::testing
