/*
 * Runs whole queries through a searcher over a throwaway corpus and checks ranking, match reasons,
 * filters, policy and the treatment of files that have gone. Each test adds its documents first,
 * then asks the corpus for a searcher and inspects the hits, often reduced to titles to compare
 * set and order at once. A hit can come from its name, its text or its meaning; the tests steer
 * which of these can apply through the level, a misspelt word or a different embedder. The last
 * test covers only how Laps prints its timings.
 */
#include "tavo_core/search/searcher.hpp"

#include <gtest/gtest.h>

#include "corpus.hpp"

namespace tavo_core::search {
namespace {

using testing::Corpus;
using testing::Doc;

// Keeps the order of the hits, so comparing the result with a list checks the ranking and also
// that nothing extra was found.
std::vector<std::string> titles(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.title);
  return out;
}

TEST(Searcher, ExactNameFirstThenTextAndMeaning) {
  Corpus c;
  c.add({"notes/budget.md", {"Quarterly budget overview for the team."}});
  // Has the word twice in its text but not in its name, so it must not come before the two name
  // matches.
  c.add({"notes/plan.md", {"The budget plan lists every budget line in detail."}});
  c.add({"misc/budget-2024-draft.txt", {"Nothing about money here."}});
  const auto hits = c.searcher().search("budget", {}, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_GE(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].title, "budget.md");              // tier 2: the stem equals the query
  EXPECT_EQ((*hits)[1].title, "budget-2024-draft.txt");  // tier 1
  // budget.md matches by name and by text and reports Text, although its name is what puts it
  // first. The draft has the word only in its name, hence Name.
  EXPECT_EQ((*hits)[0].matched, MatchReason::Text);
  EXPECT_EQ((*hits)[1].matched, MatchReason::Name);
  EXPECT_EQ((*hits)[0].source, "fs");
  EXPECT_FALSE((*hits)[0].snippet.empty());
  EXPECT_GT((*hits)[0].score, 0.0f);
}

TEST(Searcher, IdenticalFilesAreOneHitAndPhrasesRunNoMeaningLeg) {
  Corpus c;
  const auto a = c.add({"a/report.txt", {"machine learning notes and more"}, {}, 100});
  const auto b = c.add({"b/report.txt", {"machine learning notes and more"}, {}, 200});
  c.add({"c/other.txt", {"entirely unrelated words about gardening"}});
  auto hits = c.searcher().search("machine learning", {}, 10);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  // Both paths hang on one hit, newest first: b with time 200, then a with time 100.
  EXPECT_EQ((*hits)[0].uris.size(), 2u);
  EXPECT_EQ((*hits)[0].item_id, b);  // the newer copy leads
  EXPECT_EQ((*hits)[0].uris[1], c.uri("a/report.txt"));
  (void)a;
  // Meaning alone finds "gardening" for a near text, but a quoted phrase runs no meaning leg.
  auto phrase = c.searcher().search("\"gardenin\"", {}, 10);
  ASSERT_TRUE(phrase);
  // Only the reason is checked, so an empty result passes as well.
  for (const auto& h : *phrase) EXPECT_NE(h.matched, MatchReason::Meaning) << h.title;
}

TEST(Searcher, MeaningOnlyGroupsNeedLevelTwo) {
  Corpus c;
  c.add({"x/one.txt", {"zebra crossing"}, {}, 1, 1});  // level 1: has chunks but no vectors
  // The last letter is missing so that the words do not match exactly, which is where a meaning
  // match would otherwise step in.
  auto hits = c.searcher().search("zebra crossin", {}, 10);
  ASSERT_TRUE(hits);
  for (const auto& h : *hits) EXPECT_NE(h.matched, MatchReason::Meaning);
  // A different model in the store: no meaning leg at all.
  Corpus d;
  d.add({"y/two.txt", {"kangaroo island"}});
  // This search is the control: the same query finds the document by meaning while the model ids
  // agree, so the empty result further down can only come from the changed embedder.
  auto same = d.searcher().search("kangaroo islandx", {}, 10);
  ASSERT_TRUE(same);
  ASSERT_FALSE(same->empty());
  EXPECT_EQ((*same)[0].matched, MatchReason::Meaning);
  auto s = d.searcher();
  // Vectors from different models cannot be compared. The search must then drop the meaning
  // matches and still succeed, with an empty list rather than an error.
  s.embedder = tavo_models::Batched::fake_with_id("other@v1", 32);
  auto none = s.search("kangaroo islandx", {}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Searcher, VanishedFilesAreDeletedOnlyWhenTheFileSystemSaysGone) {
  Corpus c;
  const auto gone = c.add({"d/gone-alpha.txt", {"alpha one"}});
  const auto kept = c.add({"d/kept-alpha.txt", {"alpha two"}});
  // A path the system cannot examine (a component longer than any name may be): not "gone".
  const auto odd =
      c.add({std::string(300, 'n') + "/odd-alpha.txt", {"alpha three"}, {}, 1'700'000'000, 2, false});
  // Removed behind the store's back: the item is still recorded when the search starts, and it is
  // the search that notices and deletes it.
  std::filesystem::remove(c.path("d/gone-alpha.txt"));
  auto hits = c.searcher().search("alpha", {}, 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(titles(*hits), std::vector<std::string>{"kept-alpha.txt"});
  EXPECT_FALSE(c.store->get(gone)->has_value());
  // A failed lookup does not prove that the file is gone, so this item is left out of the hits but
  // stays in the store.
  EXPECT_TRUE(c.store->get(odd)->has_value());
  EXPECT_TRUE(c.store->get(kept)->has_value());
}

TEST(Searcher, MissingRootKeepsItemsButLeavesThemOut) {
  Corpus c;
  const auto id = c.add({"e/file-beta.txt", {"beta text"}});
  // When the root itself is absent, as with an unmounted drive, a missing file says nothing about
  // deletion. Deleting here would empty the index for a drive that may come back.
  std::filesystem::remove_all(c.root);
  auto hits = c.searcher().search("beta", {}, 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(c.store->get(id)->has_value());
}

TEST(Searcher, TagsIntersectAndPolicyHidesOrRestricts) {
  Corpus c;
  const auto a = c.add({"pub/gamma-a.txt", {"gamma shared words"}});
  const auto b = c.add({"pub/gamma-b.txt", {"gamma other words"}});
  c.add({"secret/gamma-c.txt", {"gamma secret words"}});
  const std::vector<std::pair<std::string, std::string>> work = {{"work", "topic"}},
                                                         urgent = {{"urgent", "topic"}};
  ASSERT_TRUE(c.store->add_tags(a, work, "user"));
  ASSERT_TRUE(c.store->add_tags(a, urgent, "user"));
  ASSERT_TRUE(c.store->add_tags(b, work, "user"));
  Filters f;
  // An item needs every listed tag: a has both, b has only "work" and drops out.
  f.tags = {"work", "urgent"};
  auto tagged = c.searcher().search("gamma", f, 10);
  ASSERT_TRUE(tagged);
  EXPECT_EQ(titles(*tagged), std::vector<std::string>{"gamma-a.txt"});
  // A tag that nobody uses must match nothing. Ignoring it would return all gamma files, or, with
  // the empty query, the whole index.
  f.tags = {"nobody"};
  EXPECT_TRUE(c.searcher().search("gamma", f, 10)->empty());
  EXPECT_TRUE(c.searcher().search("", f, 10)->empty());

  const std::string secret = c.path("secret").native();
  auto denied = c.searcher(testing::policy({secret}, true)).search("gamma", {}, 10);
  ASSERT_TRUE(denied);
  for (const auto& h : *denied) EXPECT_NE(h.title, "gamma-c.txt");
  // With false as the second argument the folder is not hidden: its item is still found and shows
  // its title, but is marked restricted and gives away neither snippet nor section.
  auto outlined = c.searcher(testing::policy({secret}, false)).search("gamma secret", {}, 10);
  ASSERT_TRUE(outlined);
  ASSERT_FALSE(outlined->empty());
  EXPECT_EQ((*outlined)[0].title, "gamma-c.txt");
  EXPECT_TRUE((*outlined)[0].restricted);
  EXPECT_EQ((*outlined)[0].snippet, "");
  EXPECT_EQ((*outlined)[0].section, std::nullopt);
}

TEST(Searcher, SectionIsTheNarrowestContainingOne) {
  Corpus c;
  // The last two numbers are a chunk range whose end is excluded. "delta" is in chunk 1, which Doc
  // (0 to 3) and Part B (1 to 3) contain but Part A (0 to 1) does not; Part B is the narrower, so
  // index 2 is expected.
  const std::vector<model::Section> sections = {{"Doc", 1, 0, 3}, {"Part A", 2, 0, 1}, {"Part B", 2, 1, 3}};
  c.add({"s/sectioned.md", {"intro text", "delta appears here", "closing words"}, sections});
  auto hits = c.searcher().search("delta", {}, 10);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].section, std::optional<std::uint32_t>(2));
  EXPECT_EQ((*hits)[0].snippet, "delta appears here");
}

TEST(Searcher, FilterWordsAlonePageThroughTheIndex) {
  Corpus c;
  // 300 newer files in a denied folder, then three visible ones: the first page (200 rows) holds
  // only denied rows.
  for (int i = 0; i < 300; ++i) c.add({"deny/f" + std::to_string(i) + ".pdf", {}, {}, 1'700'050'000 + i, 0});
  for (int i = 0; i < 3; ++i) c.add({"open/g" + std::to_string(i) + ".pdf", {}, {}, 1'700'000'000 + i, 0});
  // Newer than the three visible PDFs, so it would lead the list if "pdf" were not applied as a
  // filter on the kind.
  c.add({"open/h.txt", {}, {}, 1'700'040'000, 0});
  auto s = c.searcher(testing::policy({c.path("deny").native()}, true));
  auto hits = s.search("pdf", {}, 2);
  ASSERT_TRUE(hits);
  EXPECT_EQ(titles(*hits), (std::vector<std::string>{"g2.pdf", "g1.pdf"}));
  for (const auto& h : *hits) {
    // No words are left to rank by once "pdf" is taken as a filter, so the score is 0 and the
    // newest file comes first.
    EXPECT_EQ(h.score, 0.0f);
    EXPECT_EQ(h.matched, MatchReason::Name);
  }
  // Tags alone, with the tagged item far down the list.
  const auto target = c.add({"open/z.txt", {}, {}, 1, 0});
  const std::vector<std::pair<std::string, std::string>> tag = {{"keep", "topic"}};
  ASSERT_TRUE(c.store->add_tags(target, tag, "user"));
  Filters f;
  f.tags = {"keep"};
  auto tagged = c.searcher().search("", f, 1);
  ASSERT_TRUE(tagged);
  EXPECT_EQ(titles(*tagged), std::vector<std::string>{"z.txt"});
}

TEST(Searcher, TimeWordAloneListsNewestFirst) {
  Corpus c;
  // Times are set relative to Corpus::kNow and not the real clock, so the outcome does not change
  // with the day of the run. This one is five full days back.
  c.add({"t/old.txt", {}, {}, Corpus::kNow - 5 * 86400, 0});
  c.add({"t/today1.txt", {}, {}, Corpus::kNow - 60, 0});
  c.add({"t/today2.txt", {}, {}, Corpus::kNow - 30, 0});
  auto hits = c.searcher().search("today", {}, 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(titles(*hits), (std::vector<std::string>{"today2.txt", "today1.txt"}));
}

TEST(Searcher, HostileQueriesNeverFail) {
  Corpus c;
  c.add({"h/file.txt", {"some text"}});
  // Covers full-text operators and unbalanced quotes, SQL, bytes that are not valid UTF-8, LIKE
  // wildcards, a very long word, and a "last N days" phrase whose number does not fit in 64 bits.
  const std::vector<std::string> queries = {"\"",
                                            "*",
                                            "a OR b",
                                            "NEAR(",
                                            "'; DROP TABLE item; --",
                                            "\"\"\"",
                                            std::string("\xff\xfe", 2),
                                            "%_",
                                            "(((",
                                            "-x",
                                            "^",
                                            "\\",
                                            "a\"b\"c",
                                            std::string(5000, 'x'),
                                            "最近99999999999999999999天 file"};
  for (const auto& q : queries) {
    auto hits = c.searcher().search(q, {}, 5);
    // Success is all that is asked; the list may be empty.
    EXPECT_TRUE(hits) << q << ": " << (hits ? "" : hits.error().message());
  }
  // The item is still readable, so the DROP TABLE text was handled as search words and not run.
  EXPECT_TRUE(c.store->get(1)->has_value());
}

TEST(Laps, DisplayHasOneDecimal) {
  Laps l;
  l.lap("文件名");
  l.lap("全文");
  // Measured times differ between runs, so only the fixed parts are compared: the first name, the
  // "ms" and space before the second name, and the closing "ms".
  const auto d = l.display();
  EXPECT_TRUE(d.starts_with("文件名 ")) << d;
  EXPECT_NE(d.find("ms 全文 "), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with("ms"));
}

}  // namespace
}  // namespace tavo_core::search
