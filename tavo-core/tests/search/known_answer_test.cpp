// Known answers over a generated corpus indexed through the real pipeline (extraction, chunking,
// level-2 vectors of the test embedder): what must come first, what must be grouped, dropped,
// hidden or refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "corpus.hpp"
#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/search/read.hpp"
#include "tavo_platform/file_meta.hpp"

namespace tavo_core::search {
namespace {

using testing::Corpus;

// Both body() and the tests work by index into this table, and file names are rebuilt from its
// words as docs/orchard-0.md and so on. The words must stay distinct, or two topics would write to
// the same path.
constexpr std::array<std::string_view, 12> kTopics = {"orchard", "glacier", "violin", "compiler",
                                                      "harbour", "saffron", "meteor", "lantern",
                                                      "quarry",  "tundra",  "falcon", "papyrus"};

// Sentences about one topic, with a sentence of the topic's own phrase and filler from the others.
std::string body(std::size_t t, int variant) {
  std::string out = fmt::format("# {} notes {}\n\n", kTopics[t], variant);
  for (int s = 0; s < 6; ++s) {
    // The filler offsets s + 1 and 2s + 3, modulo 12, never reach 0 for s from 0 to 5, so a text
    // never names its own topic as filler. For orchard (t = 0), s = 0 gives glacier and compiler,
    // and s = 5 gives meteor (6) and glacier (13 % 12 = 1). Topic words thus turn up in many other
    // files, and ranking has to sort them out.
    out += fmt::format("The {} report number {} mentions {} and {} in passing. ", kTopics[t], s,
                       kTopics[(t + s + 1) % kTopics.size()], kTopics[(t + 2 * s + 3) % kTopics.size()]);
  }
  // Apart from the number in the heading, this word is all that separates the two variants, so a
  // phrase like "orchard dusk" occurs in orchard-1.md alone.
  out += fmt::format("\n\nSpecial phrase {} {} closing.\n", kTopics[t], variant == 0 ? "sunrise" : "dusk");
  return out;
}

class KnownAnswers : public ::testing::Test {
 protected:
  // Builds 28 files: 24 topic texts, two identical contracts, the diary and meteor.txt. Indexing
  // runs once, after the last add, because index_all checks every id collected so far.
  void SetUp() override {
    for (std::size_t t = 0; t < kTopics.size(); ++t)
      for (int v = 0; v < 2; ++v) add(fmt::format("docs/{}-{}.md", kTopics[t], v), body(t, v));
    add("copies/one/contract.txt", "identical contract text about the saffron harbour lease");
    add("copies/two/contract.txt", "identical contract text about the saffron harbour lease");
    add("private/diary.md", "# Diary\n\nPrivate glacier thoughts. Nothing else.\n");
    add("docs/meteor.txt", "meteor");  // the exact name of a topic word
    index_all();
  }

  // Writes the file first, then takes its metadata from disk, so the stored row describes a real
  // file. An ASSERT here leaves only this helper, but googletest skips the test body once SetUp
  // has recorded a fatal failure.
  void add(const std::string& rel, const std::string& text) {
    const auto p = c.path(rel);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // status is read below.
    std::ofstream(p) << text;
    auto st = tavo_platform::status_nofollow(p);
    ASSERT_TRUE(st);
    const auto meta = model::ItemMeta::from_file(tavo_platform::file_meta(p, *st));
    const auto id = c.store->upsert_items(c.source, std::span(&meta, 1))->front();
    ASSERT_TRUE(c.store->enqueue(id, 1, 10.0));
    ids[rel] = id;
  }

  // Drains level 1 completely before level 2, on a clock fixed at the corpus time. The embedder
  // has to be set before the first step, since the model check at the end compares the store with
  // its id.
  void index_all() {
    index::pipeline::Pipeline<Store> p(*c.store, std::make_shared<clock::ManualClock>(Corpus::kNow));
    p.embedder = c.embedder;
    for (int level : {1, 2}) {
      // The guard bounds the loop if the pipeline never reports Idle; items left unfinished then
      // fail the index_level check below.
      for (int guard = 0; guard < 1000; ++guard) {
        auto r = p.step(level);
        ASSERT_TRUE(r) << r.error().message();
        if (*r == index::pipeline::StepOutcome::Idle) break;
      }
    }
    ASSERT_EQ(c.store->current_model()->value_or(""), c.embedder->id());
    for (const auto& [rel, id] : ids) ASSERT_EQ((*c.store->get(id))->index_level, 2) << rel;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed search
  // is recorded with its message and comes back as an empty list, so callers check for emptiness
  // before touching hits[0].
  std::vector<Hit> search(std::string_view q, Filters f = {}, FolderPolicy pol = {}) {
    auto hits = c.searcher(std::move(pol)).search(q, f, 20);
    EXPECT_TRUE(hits) << q << ": " << (hits ? "" : hits.error().message());
    return hits.value_or(std::vector<Hit>{});
  }

  Corpus c;
  // Maps the relative path given to add() to its store id. The tests read it with operator[],
  // which would quietly insert id 0 for a mistyped path.
  std::map<std::string, std::int64_t> ids;
};

TEST_F(KnownAnswers, ExactNamesComeFirst) {
  for (std::size_t t = 0; t < kTopics.size(); ++t) {
    // The query leaves out the extension, and the sibling ending in -0 has nearly the same name
    // and text, so only the right number may win.
    const auto name = fmt::format("{}-1", kTopics[t]);
    const auto hits = search(name);
    ASSERT_FALSE(hits.empty()) << name;
    EXPECT_EQ(hits[0].title, name + ".md");
  }
  // Here meteor-0.md and meteor-1.md also carry the word in their names, and other texts mention
  // it, yet the file whose whole stem is the query must lead.
  const auto hits = search("meteor");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].title, "meteor.txt");
}

TEST_F(KnownAnswers, PhrasesFindTheirTextWithoutMeaningHits) {
  for (std::size_t t = 0; t < kTopics.size(); ++t) {
    const auto hits = search(fmt::format("\"{} dusk\"", kTopics[t]));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].item_id, ids[fmt::format("docs/{}-1.md", kTopics[t])]);
    // A quoted query must be answered from the words themselves; one hit found through vectors
    // alone would break this.
    for (const auto& h : hits) EXPECT_NE(h.matched, MatchReason::Meaning);
    EXPECT_NE(hits[0].snippet.find("dusk"), std::string::npos) << hits[0].snippet;
  }
  // Without quotes the meaning leg joins in and finds near texts.
  bool meaning = false;
  // Both words are misspelt so that no file contains them literally, which leaves the vectors to
  // supply a hit.
  for (const auto& h : search("glacierr tundraa")) meaning |= h.matched == MatchReason::Meaning;
  EXPECT_TRUE(meaning);
}

TEST_F(KnownAnswers, IdenticalFilesAreGroupedAndDeletedOnesDropped) {
  auto hits = search("contract lease");
  ASSERT_FALSE(hits.empty());
  // Equal content makes one hit that carries both locations, not two hits.
  EXPECT_EQ(hits[0].uris.size(), 2u);
  // Only the disk changes; the store is not told. The next search has to notice the missing file,
  // leave out its uri and delete its row, as the last check shows.
  std::filesystem::remove(c.path("copies/one/contract.txt"));
  hits = search("contract lease");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].uris, std::vector<std::string>{c.uri("copies/two/contract.txt")});
  EXPECT_FALSE(c.store->get(ids["copies/one/contract.txt"])->has_value());
}

TEST_F(KnownAnswers, TagsIntersect) {
  const std::vector<std::pair<std::string, std::string>> a = {{"alpha", "topic"}}, b = {{"beta", "topic"}};
  ASSERT_TRUE(c.store->add_tags(ids["docs/violin-0.md"], a, "user"));
  ASSERT_TRUE(c.store->add_tags(ids["docs/violin-0.md"], b, "user"));
  ASSERT_TRUE(c.store->add_tags(ids["docs/violin-1.md"], a, "user"));
  Filters f;
  f.tags = {"alpha", "beta"};
  // violin-1.md matches the text but carries only alpha, so a union of the tags would return two
  // hits here.
  const auto hits = search("violin", f);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "violin-0.md");
  f.tags = {"alpha"};
  // With empty text the filter alone selects the items.
  EXPECT_EQ(search("", f).size(), 2u);
}

// The same item is tried under three policies; the last argument of testing::policy switches from
// outline (false) to deny (true).
TEST_F(KnownAnswers, TrustedOutlineAndDeny) {
  const std::string priv = c.path("private").native();
  const auto id = ids["private/diary.md"];
  // Trusted: everything.
  auto t = search("glacier thoughts");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].title, "diary.md");
  EXPECT_FALSE(t[0].restricted);
  auto full = read::read(*c.store, id, read::ReadLevel::Full, {}, {}, {});
  ASSERT_TRUE(full);
  EXPECT_NE(std::get<read::Full>(full->content).text.find("Private glacier"), std::string::npos);
  // Outline: found, restricted, no text.
  auto o = search("glacier thoughts", {}, testing::policy({priv}, false));
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o[0].title, "diary.md");
  EXPECT_TRUE(o[0].restricted);
  EXPECT_EQ(o[0].snippet, "");
  read::ReadPolicy outline{testing::policy({priv}, false), std::nullopt, 8000};
  auto ro = read::read(*c.store, id, read::ReadLevel::Full, {}, {}, outline);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->restricted);
  // Full was requested, but the policy lowers the answer to an outline whose first lines are
  // blanked, since they would reveal text.
  EXPECT_EQ(std::get<read::Outline>(ro->content).sections.at(0).first_line, "");
  // Deny: invisible, unreadable, no neighbours.
  for (const auto& h : search("glacier thoughts", {}, testing::policy({priv}, true)))
    EXPECT_NE(h.title, "diary.md");
  read::ReadPolicy deny{testing::policy({priv}, true), std::nullopt, 8000};
  EXPECT_TRUE(std::holds_alternative<read::Denied>(
      read::read(*c.store, id, read::ReadLevel::Full, {}, {}, deny).error()));
  EXPECT_TRUE(c.searcher(testing::policy({priv}, true)).similar(id, 5)->empty());
  // The control for the line above: the item does have neighbours, so the empty list came from the
  // deny policy.
  EXPECT_FALSE(c.searcher().similar(id, 5)->empty());
}

TEST_F(KnownAnswers, HostileQueryTexts) {
  // Mixes query-language operators, unpaired quotes, SQL, broken UTF-8, oversized numbers and a
  // very long word. The explicit length 2 keeps the leading NUL, which a plain C string
  // constructor would treat as the end.
  const std::vector<std::string> queries = {"\"",
                                            "\"\"",
                                            "“",
                                            "「」",
                                            "*",
                                            "a*",
                                            "NEAR(a b)",
                                            "col:value",
                                            "^x",
                                            "a AND",
                                            "OR",
                                            "(",
                                            ")",
                                            "-",
                                            "'",
                                            "%",
                                            "_",
                                            "\\",
                                            "'; DELETE FROM item; --",
                                            std::string("\0x", 2),
                                            std::string("\xc3\x28", 2),
                                            std::string(10000, 'a'),
                                            "最近99999999999999999999天",
                                            "past 9223372036854775807 days report",
                                            "\u0130\u0130\u0130 last 3 days \u212A",
                                            "下载 下载 书签 pdf",
                                            "\t\n ",
                                            "🙂🙂",
                                            "a\"b",
                                            "\"unclosed phrase"};
  // The hits are irrelevant; the helper already fails the test if a search returns an error.
  for (const auto& q : queries) (void)search(q);
  // Nothing was lost on the way.
  for (const auto& [rel, id] : ids) EXPECT_TRUE(c.store->get(id)->has_value()) << rel;
}

}  // namespace
}  // namespace tavo_core::search
