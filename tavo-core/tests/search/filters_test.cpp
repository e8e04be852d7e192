/*
 * Tests what narrows a search and what is shown for a hit. The first part merges two sets of
 * filters and decides whether an item passes, with paths taken from the item's URI. The second
 * part cuts a snippet of at most 200 characters from a text, placed around the query terms. The
 * snippet tests work with exact character positions, so their helper builds filler of a given
 * length.
 */
#include "tavo_core/search/filters.hpp"

#include <gtest/gtest.h>

#include "tavo_core/model/uri.hpp"

namespace tavo_core::search {
namespace {

model::Item file_item(const std::string& path, std::string kind = "pdf", std::int64_t mtime = 150) {
  model::Item it;
  it.uri = model::file_uri(path);
  it.kind = std::move(kind);
  it.modified_at = mtime;
  return it;
}

// The first argument wins field by field, and a field is taken whole: the kinds become pdf alone,
// not pdf and docx. A field left unset in the first is taken from the second, as with sources.
TEST(Filters, MergedTakesExplicitValuesWholeWhenSet) {
  Filters e, p;
  e.kinds = {"pdf"};
  p.kinds = {"docx"};
  p.time = std::pair<std::int64_t, std::int64_t>{1, 2};
  e.time = std::pair<std::int64_t, std::int64_t>{10, 20};
  p.path_prefix = "Downloads";
  // The optional has a value although the string is empty, so it counts as set and "Downloads" is
  // not used.
  e.path_prefix = "";
  p.sources = {"bookmark"};
  const auto m = Filters::merged(e, p);
  EXPECT_EQ(m.kinds, std::vector<std::string>{"pdf"});
  EXPECT_EQ(m.time, (std::pair<std::int64_t, std::int64_t>{10, 20}));
  EXPECT_EQ(m.path_prefix, std::optional<std::string>(""));
  EXPECT_EQ(m.sources, std::vector<std::string>{"bookmark"});
  Filters none;
  EXPECT_EQ(Filters::merged(none, p).kinds, std::vector<std::string>{"docx"});
}

TEST(Filters, AcceptsTable) {
  struct Case {
    const char* what;
    Filters f;
    model::Item item;
    std::string source;
    bool accepted;
  };
  auto offline = file_item("/a/x.pdf");
  // An offline item is refused even by filters that ask for nothing.
  offline.state = model::ItemState::Offline;
  model::Item bookmark;
  bookmark.uri = "https://example.org/";
  bookmark.kind = "bookmark";
  // Lets each table row fill in its filters inside one expression, beginning from an empty set.
  const auto with = [](auto fn) {
    Filters f;
    fn(f);
    return f;
  };
  using R = std::pair<std::int64_t, std::int64_t>;
  // The time range includes its start and excludes its end, so with 100 to 200 an item at 100
  // passes and one at 200 does not. An absolute prefix is matched from the root by whole
  // components, so /a/Doc does not cover /a/Documents. A bare name matches a folder at any depth
  // but not the file itself, and a relative prefix containing a slash does not match. A web
  // address has no file path and fails even the prefix "/".
  const std::vector<Case> cases = {
      {"offline, empty filters", {}, offline, "fs", false},
      {"time from inclusive", with([](Filters& f) {
         f.time = R{100, 200};
       }),
       file_item("/a/x", "pdf", 100), "fs", true},
      {"time to exclusive", with([](Filters& f) {
         f.time = R{100, 200};
       }),
       file_item("/a/x", "pdf", 200), "fs", false},
      {"kind kept", with([](Filters& f) { f.kinds = {"pdf"}; }), file_item("/a/x"), "fs", true},
      {"kind case-sensitive", with([](Filters& f) { f.kinds = {"PDF"}; }), file_item("/a/x"), "fs", false},
      {"kind excluded", with([](Filters& f) { f.exclude_kinds = {"pdf"}; }), file_item("/a/x"), "fs", false},
      {"source", with([](Filters& f) { f.sources = {"bookmark"}; }), file_item("/a/x"), "fs", false},
      {"unknown source", with([](Filters& f) { f.sources = {"fs"}; }), file_item("/a/x"), "", false},
      {"bookmark fails any prefix", with([](Filters& f) { f.path_prefix = "/"; }), bookmark, "bookmark",
       false},
      {"absolute prefix by components", with([](Filters& f) { f.path_prefix = "/a/Doc"; }),
       file_item("/a/Documents/x"), "fs", false},
      {"absolute prefix", with([](Filters& f) { f.path_prefix = "/a/Doc"; }), file_item("/a/Doc/x"), "fs",
       true},
      {"folder name at depth", with([](Filters& f) { f.path_prefix = "Downloads"; }),
       file_item("/Users/u/Downloads/sub/y.pdf"), "fs", true},
      {"folder name is not the file", with([](Filters& f) { f.path_prefix = "y.pdf"; }),
       file_item("/Users/u/y.pdf"), "fs", false},
      {"relative prefix, file at the root", with([](Filters& f) { f.path_prefix = "Downloads"; }),
       file_item("/x.pdf"), "fs", false},
      {"relative prefix with a slash", with([](Filters& f) { f.path_prefix = "u/Downloads"; }),
       file_item("/u/Downloads/x"), "fs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.accepts(c.item, c.source), c.accepted) << c.what;
}

// The closing slash keeps a sibling such as "/a/b cd" from matching as a string prefix. The root
// already ends in one and must not get a second.
TEST(DirUri, EndsInOneSlash) {
  EXPECT_EQ(dir_uri("/a/b c"), "file:///a/b%20c/");
  EXPECT_EQ(dir_uri("/a/b/"), "file:///a/b/");
  EXPECT_EQ(dir_uri("/"), "file:///");
}

// Repeats the word and a blank, then cuts to exactly n bytes, possibly inside a word: words(5) is
// "xx xx", while words(499) ends in a single x.
std::string words(std::size_t n, const std::string& w = "xx") {
  std::string s;
  while (s.size() < n) s += w + " ";
  return s.substr(0, n);
}

TEST(Snippet, AnchoringTable) {
  const std::string filler = words(499);  // 499 characters of "xx xx …"
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> terms;
    std::string expected_start;  // the snippet begins with this
  };
  // In the third row the full stop is character 460 and "target" is character 475. Going 66
  // characters back would give 409, but a sentence ends in between, so the snippet begins right
  // after it at 461. In the second row only 30 characters precede the term, so it begins at the
  // start of the text.
  const std::vector<Case> cases = {
      {"no term: the start", "  alpha   beta\n gamma ", {"zzz"}, "alpha beta gamma"},
      {"term near the start", words(30) + "target rest", {"target"}, "xx xx"},
      {"sentence end before the anchor",
       filler.substr(0, 460) + "。Next sentence target",
       {"target"},
       "Next sentence target"},
      {"dot blank before the anchor",
       filler.substr(0, 460) + ". Next sentence target",
       {"target"},
       "Next sentence target"},
  };
  for (const auto& c : cases) {
    const auto s = snippet(c.text, c.terms);
    EXPECT_TRUE(s.starts_with(c.expected_start)) << c.what << ": " << s;
    // size() counts bytes, and 200 characters of UTF-8 take at most four bytes each.
    EXPECT_LE(s.size(), 200u * 4);
  }
}

TEST(Snippet, StartsSixtySixCharactersBackInsideAWordRun) {
  // "target" at character 500 of a text without sentence marks or blanks before it.
  const std::string text = std::string(500, 'a') + "target" + std::string(300, 'b');
  const auto s = snippet(text, std::vector<std::string>{"target"});
  // The start is 500 - 66 = 434, and 66 + 6 + 128 makes up the full 200 characters.
  EXPECT_EQ(s, std::string(66, 'a') + "target" + std::string(128, 'b'));
  // With blanks before it the start moves to the next word.
  const std::string spaced = words(500) + "target tail";
  // Position 434 is a blank here, as each third character is, so the snippet begins with the word
  // at 435.
  const auto t = snippet(spaced, std::vector<std::string>{"target"});
  EXPECT_TRUE(t.starts_with("xx ")) << t;
  EXPECT_NE(t.find("target"), std::string::npos);
}

TEST(Snippet, StopWordsAndPhraseAnchor) {
  // With "the" and "report" only "report" is a key term, so the snippet sits at report.
  const std::string text = "the " + words(400) + " report at the end";
  // The word "report" is at character 405. Had "the" been the anchor, the snippet would cover only
  // the first 200 characters and miss it.
  EXPECT_NE(snippet(text, std::vector<std::string>{"the", "report"}).find("report"), std::string::npos);
  // "the" alone is the key term.
  EXPECT_TRUE(snippet(text, std::vector<std::string>{"the"}).starts_with("the xx"));
  // The phrase wins over a denser place.
  const std::string t2 = words(200, "report xx annual xx") + words(300) + " Annual Report final";
  // The first 200 characters hold both terms many times, but never as the adjacent pair "annual
  // report". The phrase itself is at character 501, in capitals, so matching ignores case.
  const auto s = snippet(t2, std::vector<std::string>{"annual", "report"});
  EXPECT_NE(s.find("Annual Report final"), std::string::npos) << s;
  EXPECT_EQ(snippet("", std::vector<std::string>{"x"}), "");
}

TEST(Snippet, LengtheningLowerCaseNeverCutsOutsideTheText) {
  // Each U+0130 lower-cases to two characters, so counts in the lower-cased text run ahead.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\u0130";
  text += " needle";
  // The needle is character 301 of the text but character 601 of the lower-cased one, which is
  // beyond the text's 307 characters. The position must be mapped back before cutting.
  const auto s = snippet(text, std::vector<std::string>{"needle"});
  EXPECT_TRUE(s.ends_with("needle")) << s;
  std::string only;
  for (int i = 0; i < 150; ++i) only += "\u0130";
  // The term equals the lower-cased form of each U+0130, so it matches at many places that are a
  // single character in the text. The snippet must still not come out empty.
  EXPECT_FALSE(snippet(only + "i\u0307", std::vector<std::string>{"i\u0307"}).empty());
}

}  // namespace
}  // namespace tavo_core::search
