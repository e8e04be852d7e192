/*
 * Checks the JSON that tavo_mcp::render builds from each kind of service response. Each test fills
 * a response struct, renders it and compares the result with a literal object. Where a nested part
 * should pass through unchanged, the expected value comes from tavo_ipc::to_value of the same
 * response. Those whole-object comparisons also fail when an extra field appears, so fields that
 * are set here but missing from the expected object are meant to be left out.
 */
#include "tavo_mcp/render.hpp"

#include <gtest/gtest.h>

#include "tavo_core/timefmt.hpp"
#include "tavo_ipc/value.hpp"
#include "tavo_mcp/server.hpp"

namespace {

using tavo_mcp::Json;
namespace response = tavo_ipc::response;

// Builds a hit where only the URIs and the cloud flag vary. Score, matched and section get real
// values, so their absence from the output shows they were dropped and not merely empty.
tavo_ipc::Hit hit(std::vector<std::string> uris, bool cloud_only) {
  tavo_ipc::Hit h;
  h.item_id = 42;
  h.title = "合同.pdf";
  h.uris = std::move(uris);
  h.kind = "pdf";
  h.source = "fs";
  h.modified_at = 0;
  h.snippet = "付款";
  h.index_level = 2;
  h.cloud_only = cloud_only;
  h.size = 1234;
  h.score = 0.5f;
  h.matched = tavo_ipc::MatchReason::Meaning;
  h.section = 3;
  return h;
}

TEST(Render, HitsKeepTheirOrderAndDropRankingDetails) {
  // Timestamps are rendered in local time, so the expected text is computed and the test does not
  // depend on the machine's time zone.
  const std::string epoch = tavo_core::timefmt::iso_local(0);
  const Json rendered =
      tavo_mcp::render(response::Search{{hit({"file:///a", "file:///b", "file:///c"}, true), hit({}, false)},
                                        tavo_ipc::IndexStatus::Reconciling});
  EXPECT_EQ(rendered["index_status"], "reconciling");
  ASSERT_EQ(rendered["hits"].size(), 2u);
  const Json& first = rendered["hits"][0];
  // The first of the three URIs becomes "uri" and the other two keep their order in "other_uris".
  EXPECT_EQ(first, Json({{"item_id", 42},
                         {"title", "合同.pdf"},
                         {"uri", "file:///a"},
                         {"other_uris", {"file:///b", "file:///c"}},
                         {"kind", "pdf"},
                         {"source", "fs"},
                         {"modified_at", epoch},
                         {"snippet", "付款"},
                         {"restricted", false},
                         {"index_level", 2},
                         {"partial", false},
                         {"name_only", false},
                         {"cloud_only", true},
                         {"size", 1234}}));
  // With no URIs, "uri" stays as an empty string, while "other_uris" and a false "cloud_only" are
  // left out altogether.
  const Json& second = rendered["hits"][1];
  EXPECT_EQ(second["uri"], "");
  EXPECT_FALSE(second.contains("other_uris"));
  EXPECT_FALSE(second.contains("cloud_only"));
  for (const char* gone : {"score", "matched", "section"}) EXPECT_FALSE(second.contains(gone));
  // A Similar response has no index status, so its object holds just the hits, each in the form
  // hit_json gives.
  EXPECT_EQ(tavo_mcp::render(response::Similar{{hit({"u"}, false)}}),
            Json({{"hits", {tavo_mcp::hit_json(hit({"u"}, false))}}}));
  // The offset in force now, as "+HH:MM" or "-HH:MM".
  const auto offset = tavo_core::timefmt::local_offset();
  // Time 0 must be written with the offset in force now, not the one that applied in 1970; the two
  // can differ in a zone with summer time.
  EXPECT_EQ(epoch, tavo_core::timefmt::iso_with_offset(0, offset));
  // Date, "T" and time take 19 characters and the offset 6, which rules out fractions of a second
  // or a bare "Z".
  EXPECT_EQ(epoch.size(), 25u);
}

TEST(Render, ReadIsMarkedUntrustedWhateverItsContent) {
  tavo_ipc::ItemSummary item;
  item.item_id = 7;
  item.title = "docs";
  item.uri = "file:///docs";
  item.kind = "folder";
  item.source = "fs";
  item.modified_at = 86400;
  item.index_level = 0;
  item.name_only = true;
  item.size = 0;
  item.tags = {{"Work", "custom", "ai", false}};
  item.pages = 3;
  tavo_ipc::ReadContent listing = tavo_ipc::content::Listing{{{"a.txt", "txt", std::nullopt, 5}}, 1, false};
  // The last value, true, comes out as the top-level "restricted".
  response::Read read{item, listing, true};
  const Json wire = tavo_ipc::to_value(read);
  const Json rendered = tavo_mcp::render(read);
  // The top-level "source" is this fixed marker, not the item's own source, which is "fs" here.
  EXPECT_EQ(rendered["source"], "untrusted-document");
  EXPECT_EQ(rendered["restricted"], true);
  EXPECT_EQ(rendered["content"], wire["content"]);
  // The item is cut down to these eight fields: its source, name_only and pages are set above but
  // must not appear.
  EXPECT_EQ(rendered["item"], Json({{"item_id", 7},
                                    {"title", "docs"},
                                    {"uri", "file:///docs"},
                                    {"kind", "folder"},
                                    {"size", 0},
                                    {"modified_at", tavo_core::timefmt::iso_local(86400)},
                                    {"index_level", 0},
                                    {"tags", wire["item"]["tags"]}}));
  // The tags above were compared with the wire value only; this pins one of them to a literal.
  EXPECT_EQ(rendered["item"]["tags"][0]["origin"], "ai");
  // The marker must also be there when the content is a Restricted notice instead of a listing.
  response::Read restricted{item, tavo_ipc::content::Restricted{"敏感目录"}, true};
  EXPECT_EQ(tavo_mcp::render(restricted)["source"], "untrusted-document");
}

TEST(Render, TimelineTagReportsAndStatus) {
  tavo_ipc::ItemSummary item;
  item.item_id = 3;
  item.title = "t";
  item.uri = "u";
  item.kind = "md";
  item.source = "fs";
  item.size = 9;
  item.modified_at = 5;
  // The event time 100 differs from the item's modified_at of 5, so the entry's "at" shows which
  // one was used. The item's fields sit beside "event" and "at", not in a nested object.
  const Json timeline = tavo_mcp::render(response::Timeline{{{item, "created", 100}}});
  EXPECT_EQ(timeline, Json({{"entries",
                             {{{"item_id", 3},
                               {"title", "t"},
                               {"uri", "u"},
                               {"kind", "md"},
                               {"source", "fs"},
                               {"size", 9},
                               {"event", "created"},
                               {"at", tavo_core::timefmt::iso_local(100)}}}}}));

  response::Tag tag{3, {{"Work", "custom", "ai", false}}};
  EXPECT_EQ(tavo_mcp::render(tag), Json({{"item_id", 3}, {"tags", tavo_ipc::to_value(tag)["tags"]}}));
  // This entry has no item id, which must come out as null.
  response::Largest largest{{{std::nullopt, "big", "file:///big", "video", 99, false, 0}}};
  EXPECT_EQ(tavo_mcp::render(largest), Json({{"items", tavo_ipc::to_value(largest)["items"]}}));
  EXPECT_TRUE(tavo_mcp::render(largest)["items"][0]["item_id"].is_null());

  response::Status status;
  status.daemon = tavo_ipc::DaemonState::Ready;
  status.pid = 77;
  status.embedder.available = false;
  status.embedder.reason = "没有模型";
  // Set so that the exact comparison below shows the start time is not passed on.
  status.started_at = 5;
  const Json wire = tavo_ipc::to_value(status);
  // The embedder struct is flattened into three fields, and absent values such as "http" and
  // "bookmarks" appear as null instead of being left out.
  EXPECT_EQ(tavo_mcp::render(status), Json({{"daemon", "ready"},
                                            {"levels", wire["levels"]},
                                            {"scheduler", wire["scheduler"]},
                                            {"embedder", "unavailable"},
                                            {"embedder_model", nullptr},
                                            {"embedder_reason", "没有模型"},
                                            {"bookmarks", nullptr},
                                            {"http", nullptr},
                                            {"pid", 77}}));
  status.embedder.available = true;
  status.embedder.model_id = "e5";
  status.http = "127.0.0.1:7739";
  status.bookmarks = tavo_ipc::BookmarkStatus{1, 2, 3, 4, true};
  const Json full = tavo_mcp::render(status);
  EXPECT_EQ(full["embedder"], "available");
  EXPECT_EQ(full["http"], "127.0.0.1:7739");
  // The status has changed since wire was taken, so it is converted again here.
  EXPECT_EQ(full["bookmarks"], tavo_ipc::to_value(status)["bookmarks"]);

  EXPECT_EQ(tavo_mcp::render(response::Ok{}).dump(), R"({"type":"ok"})");
}

}  // namespace
