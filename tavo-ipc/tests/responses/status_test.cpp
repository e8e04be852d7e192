// The "status" answer: the defaulted pid, nullable members, the scheduler's left-out reason,
// the embedder with switch and download, bookmark counters, and the array forms.
#include "tavo_ipc/response/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace tavo_ipc::testing {
namespace {

// These three texts are the members a status cannot do without. Tests cut one out of
// status_with("") and put a variant in its place, so the spelling here must stay exactly what
// status_with inserts. The numbers 1 to 8 all differ, so a mixed-up level or a swapped done and
// total shows.
constexpr std::string_view kLevels =
    R"({"l0":{"done":1,"total":2},"l1":{"done":3,"total":4},"l2":{"done":5,"total":6},"l3":{"done":7,"total":8}})";
constexpr std::string_view kScheduler = R"({"mode":"eco","state":"idle","workers":2})";
// Only `available` is given, so the other five embedder members must come out as null when the
// status is written.
constexpr std::string_view kEmbedder = R"({"available":false})";

// `extra` lands inside the object right after the embedder, so it must be empty or begin with a
// comma.
std::string status_with(std::string_view extra) {
  return "{\"type\":\"status\",\"daemon\":\"ready\",\"levels\":" + std::string(kLevels) +
         ",\"scheduler\":" + std::string(kScheduler) + ",\"embedder\":" + std::string(kEmbedder) +
         std::string(extra) + "}";
}

// A status with one member replaced by `value`.
std::string status_member(std::string_view member, std::string_view value) {
  // The member is appended and nothing is taken out, so naming one that is already there, such as
  // `daemon`, gives a duplicate. `value` is raw JSON: a string needs its own quotes.
  return status_with(",\"" + std::string(member) + "\":" + std::string(value));
}

TEST(StatusAnswer, MinimalStatusWritesPidZeroAndNulls) {
  const auto status = read_kind<response::Status>(status_with(""));
  EXPECT_EQ(status.daemon, DaemonState::Ready);
  // An absent pid reads as 0 and is written as 0. It is not nullable: the table in the next test
  // shows an explicit null being refused.
  EXPECT_EQ(status.pid, 0u);
  EXPECT_EQ(status.levels.l3, (Progress{7, 8}));
  // The optionals are tested for presence, not for their content; a full_disk_access holding false
  // would fail here too.
  EXPECT_FALSE(status.bookmarks || status.http || status.started_at || status.full_disk_access ||
               status.folders);
  // The whole text is compared, which pins the member order as well as which absent members become
  // null and which, like the scheduler's reason, vanish.
  EXPECT_EQ(write_body(status),
            "{\"type\":\"status\",\"daemon\":\"ready\",\"levels\":" + std::string(kLevels) +
                R"(,"scheduler":{"mode":"eco","state":"idle","workers":2},"embedder":{"model_id":null,)"
                R"("available":false,"reason":null,"configured":null,"switch":null,"download":null},"pid":0,)"
                R"("bookmarks":null,"http":null,"started_at":null,"full_disk_access":null,"folders":null})");
}

TEST(StatusAnswer, MembersReadAndFail) {
  struct Case {
    std::string member;
    std::string value;
    // The text body_error returns, so "ok" means the status was read.
    std::string error;
  };
  // The numbers sit on the edges of their types: 4294967295 is the largest u32 and reads, one more
  // does not; -9223372036854775808 is the smallest i64 and reads. Bookmarks may be null, but when
  // given need all five members in either form. An unknown member is skipped, however deep its
  // value.
  const Case cases[] = {
      {"pid", "null", "invalid type: null, expected u32"},
      {"pid", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"pid", "-1", "invalid value: integer `-1`, expected u32"},
      {"pid", "4294967295", "ok"},
      {"http", "null", "ok"},
      {"started_at", "-9223372036854775808", "ok"},
      {"started_at", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"started_at", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"full_disk_access", "null", "ok"},
      {"full_disk_access", "1", "invalid type: integer `1`, expected a boolean"},
      {"folders", "-1", "invalid value: integer `-1`, expected u64"},
      {"bookmarks", "null", "ok"},
      {"bookmarks", R"({"sources":1,"items":2,"dead_links":3,"duplicate_groups":4})",
       "missing field `fetch`"},
      {"bookmarks", R"({"sources":1,"items":2,"dead_links":3,"duplicate_groups":4,"fetch":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"bookmarks", R"([1,2,3,4])", "invalid length 4, expected struct BookmarkStatus with 5 elements"},
      {"bookmarks", R"("x")", "invalid type: string \"x\", expected struct BookmarkStatus"},
      {"daemon", R"("paused")", "duplicate field `daemon`"},
      {"newer_member", R"({"deep":[[],{}]})", "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(body_error(status_member(c.member, c.value)), c.error) << c.member << c.value;

  // Levels and scheduler are missing here too, yet the error names `daemon`: the first missing
  // member in wire order is reported.
  EXPECT_EQ(body_error(R"({"type":"status","pid":1,"embedder":{"available":true}})"),
            "missing field `daemon`");
  EXPECT_EQ(body_error(R"({"type":"status","daemon":"ready","embedder":{"available":true}})"),
            "missing field `levels`");
  // Variant names are case-sensitive, and a bad value is reported at once, before the check for
  // missing members that this text would fail as well.
  EXPECT_EQ(body_error(R"({"type":"status","daemon":"Ready"})"),
            "unknown variant `Ready`, expected one of `starting`, `reconciling`, `ready`, `paused`, "
            "`shutting_down`");
  std::string paused = status_with("");
  // The value is swapped in place because appending a second `daemon` would be a duplicate; 7 is
  // the length of "ready" with its two quotes.
  paused.replace(paused.find("\"ready\""), 7, "\"paused\"");
  EXPECT_EQ(read_kind<response::Status>(paused).daemon, DaemonState::Paused);
}

TEST(StatusAnswer, ProgressAndLevels) {
  struct Case {
    std::string levels;
    std::string error;
  };
  // Done is not held against total, so 9 of 2 reads. Object and array forms may be mixed within
  // one levels object, and the array form must have its full length.
  const Case cases[] = {
      {R"({"l0":[1,2],"l1":[3,4],"l2":[5,6]})", "missing field `l3`"},
      {R"({"l0":{"done":9,"total":2},"l1":[0,0],"l2":[0,0],"l3":[0,0]})", "ok"},
      {R"({"l0":{"done":-1,"total":2},"l1":[0,0],"l2":[0,0],"l3":[0,0]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"l0":{"done":1.5,"total":2},"l1":[0,0],"l2":[0,0],"l3":[0,0]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"l0":{"total":2},"l1":[0,0],"l2":[0,0],"l3":[0,0]})", "missing field `done`"},
      {R"({"l0":[1],"l1":[0,0],"l2":[0,0],"l3":[0,0]})",
       "invalid length 1, expected struct Progress with 2 elements"},
      {R"([[0,0],[0,0],[0,0]])", "invalid length 3, expected struct LevelProgress with 4 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct LevelProgress"},
  };
  for (const Case& c : cases) {
    std::string text = status_with("");
    // If the constant were not found, replace would throw std::out_of_range, so a drifted kLevels
    // cannot pass unnoticed.
    text.replace(text.find(kLevels), kLevels.size(), c.levels);
    EXPECT_EQ(body_error(text), c.error) << c.levels;
  }
}

TEST(StatusAnswer, SchedulerReasonIsLeftOutWhenAbsent) {
  struct Case {
    std::string scheduler;
    std::string written;  // or the error
  };
  // A null reason counts as absent, and the array form may stop after workers. Input order does
  // not matter, since writing uses mode, state, workers, reason. An empty reason is still a reason
  // and is kept.
  const Case cases[] = {
      {R"({"mode":"eco","state":"idle","workers":2,"reason":null})",
       R"({"mode":"eco","state":"idle","workers":2})"},
      {R"(["eco","idle",2])", R"({"mode":"eco","state":"idle","workers":2})"},
      {R"({"reason":"cpu_busy","workers":1,"state":"throttled","mode":"balanced"})",
       R"({"mode":"balanced","state":"throttled","workers":1,"reason":"cpu_busy"})"},
      {R"({"mode":"balanced","state":"paused","workers":0,"reason":""})",
       R"({"mode":"balanced","state":"paused","workers":0,"reason":""})"},
      {R"(["aggressive","running",4,"user"])",
       R"({"mode":"aggressive","state":"running","workers":4,"reason":"user"})"},
      {R"(["eco","idle"])", "invalid length 2, expected struct SchedulerInfo with 4 elements"},
      {R"({"mode":"eco","state":"idle"})", "missing field `workers`"},
      {R"({"mode":"Eco","state":"idle","workers":0})",
       "unknown variant `Eco`, expected one of `aggressive`, `balanced`, `eco`"},
      {R"({"mode":"eco","state":"idle","workers":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    std::string body = status_with("");
    body.replace(body.find(kScheduler), kScheduler.size(), c.scheduler);
    // A leading brace marks an expected text; the error messages in this table start with a word.
    if (c.written.starts_with("{")) {
      const auto status = read_kind<response::Status>(body);
      // The search runs from the key to the comma after the closing brace, so an extra `reason` in
      // the output would break the match.
      EXPECT_NE(write_body(status).find("\"scheduler\":" + c.written + ","), std::string::npos)
          << c.scheduler;
    } else {
      EXPECT_EQ(body_error(body), c.written) << c.scheduler;
    }
  }
  // The value form leaves it out as well, and a present empty reason stays.
  EXPECT_EQ(value_text(SchedulerInfo{SchedulerMode::Eco, "idle", 2, std::nullopt}),
            R"({"mode":"eco","state":"idle","workers":2})");
  // The value form sorts members by name, which puts reason before state, while the wire form has
  // it last.
  EXPECT_EQ(value_text(SchedulerInfo{SchedulerMode::Eco, "idle", 2, ""}),
            R"({"mode":"eco","reason":"","state":"idle","workers":2})");
}

TEST(StatusAnswer, EmbedderWithSwitchAndDownload) {
  struct Case {
    std::string embedder;
    std::string error;
  };
  // Two of the six elements are enough, because those after `available` are nullable. In [false]
  // the wrong type of the first element is reported before the short length. Too few and too many
  // elements give differently worded errors.
  const Case cases[] = {
      {R"([null,false])", "ok"},
      {R"([null])", "invalid length 1, expected struct EmbedderInfo with 6 elements"},
      {R"([false])", "invalid type: boolean `false`, expected a string"},
      {R"({"model_id":"bge-m3@v1"})", "missing field `available`"},
      {R"({"available":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"available":true,"switch":{"from":"a","to":"b","done":1}})", "missing field `total`"},
      {R"({"available":true,"switch":["a","b",1]})",
       "invalid length 3, expected struct ModelSwitch with 4 elements"},
      {R"({"available":true,"download":{"state":"done","done":1}})", "missing field `total`"},
      {R"({"available":true,"download":["failed",1]})",
       "invalid length 2, expected struct ModelDownload with 5 elements"},
      {R"({"available":true,"download":["failed",1,2,"x","network","more"]})",
       "invalid length 6, expected 5 elements in sequence"},
  };
  for (const Case& c : cases) {
    std::string body = status_with("");
    body.replace(body.find(kEmbedder), kEmbedder.size(), c.embedder);
    EXPECT_EQ(body_error(body), c.error) << c.embedder;
  }

  std::string body = status_with("");
  // The positions are model_id, available, reason, configured, switch, download. The nested
  // download stops after its three required elements.
  body.replace(body.find(kEmbedder), kEmbedder.size(),
               R"(["e5@v1",true,null,"e5-small",["e5","bge",0,10],["downloading",5,9]])");
  const EmbedderInfo embedder = read_kind<response::Status>(body).embedder;
  EXPECT_EQ(embedder.model_switch, (ModelSwitch{"e5", "bge", 0, 10}));
  EXPECT_EQ(embedder.download, (ModelDownload{"downloading", 5, 9, std::nullopt, std::nullopt}));
  // Absent download errors are written as null, unlike the scheduler's reason, which is left out.
  EXPECT_EQ(to_json_bytes(*embedder.download),
            R"({"state":"downloading","done":5,"total":9,"error":null,"error_kind":null})");
  EXPECT_EQ(
      value_text(embedder),
      R"({"available":true,"configured":"e5-small","download":{"done":5,"error":null,"error_kind":null,)"
      R"("state":"downloading","total":9},"model_id":"e5@v1","reason":null,"switch":{"done":0,"from":"e5",)"
      R"("to":"bge","total":10}})");
}

TEST(StatusAnswer, ArrayFormOfTheKind) {
  // The kind's name and the four required members, with the closing bracket left off so that
  // further elements can be added.
  const std::string four =
      "[\"status\",\"shutting_down\"," + std::string(kLevels) + ",[\"eco\",\"idle\",1],[null,false]";
  const auto shortest = read_kind<response::Status>(four + "]");
  EXPECT_EQ(shortest.daemon, DaemonState::ShuttingDown);
  EXPECT_EQ(shortest.pid, 0u);
  const auto longest =
      read_kind<response::Status>(four + R"(,42,[1,2,3,4,true],"127.0.0.1:7739",0,false,0])");
  EXPECT_EQ(longest.pid, 42u);
  EXPECT_EQ(longest.bookmarks, (BookmarkStatus{1, 2, 3, 4, true}));
  // Zero and false are present values: an empty optional would not equal them, so these lines tell
  // "given as 0" from "not given".
  EXPECT_EQ(longest.started_at, 0);
  EXPECT_EQ(longest.full_disk_access, false);
  EXPECT_EQ(longest.folders, 0u);
  // A body read from an array is written back as an object with named members.
  EXPECT_EQ(
      write_body(longest).substr(write_body(longest).find(",\"pid\"")),
      R"(,"pid":42,"bookmarks":{"sources":1,"items":2,"dead_links":3,"duplicate_groups":4,"fetch":true},)"
      R"("http":"127.0.0.1:7739","started_at":0,"full_disk_access":false,"folders":0})");
  // The kind's name is not counted: daemon, levels and scheduler make the 3, and the embedder is
  // what is missing.
  EXPECT_EQ(body_error("[\"status\",\"ready\"," + std::string(kLevels) + ",[\"eco\",\"idle\",1]]"),
            "invalid length 3, expected struct variant ResponseBody::Status with 10 elements");
  // Four members plus seven more make 11, one above the limit of 10.
  EXPECT_EQ(body_error(four + ",0,null,null,null,null,null,null]"),
            "invalid length 11, expected 10 elements in sequence");
}

}  // namespace
}  // namespace tavo_ipc::testing
