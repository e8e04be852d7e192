/*
 * Checks what reading one stored item returns at each level and under each policy. Items are put
 * into a temporary corpus, read by id, and the resulting variant is unpacked through content(),
 * while refusals and bad arguments are examined as errors. The tests cover paging and sections,
 * the order in which policy and disk are consulted, folder listings and the choice of a first
 * sentence. Several steps depend on earlier ones, because files are removed from disk and a read
 * can delete a row from the store.
 */
#include "tavo_core/search/read.hpp"

#include <gtest/gtest.h>

#include "corpus.hpp"
#include "tavo_platform/rules.hpp"

namespace tavo_core::search::read {
namespace {

using testing::Corpus;
using testing::Doc;

ReadPolicy trusted() {
  return ReadPolicy{};
}

// Returns a reference into the given result, so callers keep that result in a named variable;
// passing a temporary would leave the reference dangling. A wrong alternative is reported with its
// index, then std::get throws.
template <typename T>
const T& content(const std::expected<ReadResult, ReadError>& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<T>(r->content)) << r->content.index();
  return std::get<T>(r->content);
}

TEST(Read, PagesSectionsAndOutline) {
  Corpus c;
  const std::string k3(3000, 'k');
  // Four strings of 3000, 3000, 3000 and 500 characters. Page 0 takes the first three whole, 9000
  // characters, and the last string becomes page 1.
  const auto paged = c.add({"r/paged.txt", {k3, k3, k3, std::string(500, 'z')}});
  const auto p0 = read(*c.store, paged, ReadLevel::Full, {}, {}, trusted());
  EXPECT_EQ(content<Full>(p0).text.size(), 9000u);
  EXPECT_EQ(content<Full>(p0).next_page, std::optional<std::uint32_t>(1));
  const auto p1 = read(*c.store, paged, ReadLevel::Full, {}, 1, trusted());
  EXPECT_EQ(content<Full>(p1).text, std::string(500, 'z'));
  // An empty next_page marks the last page; pages count from 0.
  EXPECT_EQ(content<Full>(p1).next_page, std::nullopt);
  const auto p2 = read(*c.store, paged, ReadLevel::Full, {}, 2, trusted());
  // With two pages, 0 and 1 are valid, so 2 is the first number past the end and must be an error,
  // not an empty page.
  ASSERT_FALSE(p2);
  EXPECT_EQ(std::get<Invalid>(p2.error()).message, "page 2 不存在（共 2 页）");

  // No sections: one "正文" section over everything.
  const auto outline = read(*c.store, paged, ReadLevel::Outline, {}, {}, trusted());
  ASSERT_EQ(content<Outline>(outline).sections.size(), 1u);
  EXPECT_EQ(content<Outline>(outline).sections[0].title, "正文");

  // The last two numbers are a half-open range of the document's strings: Body, 1 to 2, covers
  // just the second one.
  const std::vector<model::Section> secs = {{"Intro", 1, 0, 1}, {"Body", 1, 1, 2}, {"End", 1, 2, 3}};
  const auto doc = c.add(
      {"r/doc.md", {"# Intro\n\nThis is the first sentence. More text.\n", "Short. Then more\n", "x"}, secs});
  const auto o = read(*c.store, doc, ReadLevel::Outline, {}, {}, trusted());
  ASSERT_EQ(content<Outline>(o).sections.size(), 3u);
  // The heading line is skipped and the text is cut after its first sentence. In the next section
  // "Short." alone is not accepted as the sentence, so the line is returned whole.
  EXPECT_EQ(content<Outline>(o).sections[0].first_line, "This is the first sentence.");
  EXPECT_EQ(content<Outline>(o).sections[1].first_line, "Short. Then more");
  // Section numbers start at 0, so 1 selects Body.
  const auto s1 = read(*c.store, doc, ReadLevel::Section, 1, {}, trusted());
  EXPECT_EQ(content<SectionText>(s1).title, "Body");
  EXPECT_EQ(content<SectionText>(s1).text, "Short. Then more\n");
  auto no_number = read(*c.store, doc, ReadLevel::Section, {}, {}, trusted());
  EXPECT_EQ(std::get<Invalid>(no_number.error()).message, "level=section 需要 section 参数");
  auto five = read(*c.store, doc, ReadLevel::Section, 5, {}, trusted());
  EXPECT_EQ(std::get<Invalid>(five.error()).message, "section 5 不存在（共 3 节）");
}

TEST(Read, PolicyOrderDenyOutlineSecretAndVanished) {
  Corpus c;
  const auto secret = c.add({"private/notes.txt", {"# T\nhidden words here.\n"}});
  const auto key = c.add({"private/id_rsa", {"KEY"}});
  const auto open_key = c.add({"pub/server.pem", {"KEY2"}});
  const std::string priv = c.path("private").native();
  // The home directory does not exist, so the default rules cannot pick up anything from the
  // account running the test.
  ReadPolicy deny{testing::policy({priv}, true), tavo_platform::rules::platform_default("/nonexistent-home"),
                  8000};
  ReadPolicy outline{testing::policy({priv}, false),
                     tavo_platform::rules::platform_default("/nonexistent-home"), 8000};

  // Denied comes before anything that looks at the disk: also for a missing file or a key file.
  EXPECT_TRUE(std::holds_alternative<Denied>(read(*c.store, secret, ReadLevel::Full, {}, {}, deny).error()));
  EXPECT_TRUE(std::holds_alternative<Denied>(read(*c.store, key, ReadLevel::Full, {}, {}, deny).error()));
  std::filesystem::remove(c.path("private/notes.txt"));
  // The file is now gone, yet the answer is still Denied and the row survives. Reporting NotFound
  // would tell a denied caller about the state of the disk.
  EXPECT_TRUE(std::holds_alternative<Denied>(read(*c.store, secret, ReadLevel::Full, {}, {}, deny).error()));
  EXPECT_TRUE(c.store->get(secret)->has_value());

  // This key lies outside the private folder, so the restriction comes from the secret-file rules
  // and not from the folder policy.
  const auto r = read(*c.store, open_key, ReadLevel::Full, {}, {}, outline);
  EXPECT_EQ(content<Restricted>(r).reason, kSecretReason);
  EXPECT_TRUE(r->restricted);

  const auto plain = c.add({"private/plain.txt", {"# T\nhidden words here.\n"}});
  const auto o = read(*c.store, plain, ReadLevel::Full, {}, {}, outline);
  ASSERT_EQ(content<Outline>(o).sections.size(), 1u);
  EXPECT_EQ(content<Outline>(o).sections[0].first_line, "");
  EXPECT_TRUE(o->restricted);

  // Gone while the root is there: deleted. With the root gone: kept.
  auto gone = read(*c.store, secret, ReadLevel::Full, {}, {}, trusted());
  EXPECT_TRUE(std::holds_alternative<NotFound>(gone.error()));
  EXPECT_FALSE(c.store->get(secret)->has_value());
  // From here on a missing file proves nothing about that single file, so its row must stay
  // although the read reports NotFound.
  std::filesystem::remove_all(c.root);
  EXPECT_TRUE(
      std::holds_alternative<NotFound>(read(*c.store, plain, ReadLevel::Full, {}, {}, trusted()).error()));
  EXPECT_TRUE(c.store->get(plain)->has_value());
  EXPECT_TRUE(
      std::holds_alternative<NotFound>(read(*c.store, 999999, ReadLevel::Full, {}, {}, trusted()).error()));
}

TEST(Read, FoldersAndLinks) {
  Corpus c;
  // Starting at 1000 gives all names the same width, so sorting by name is also sorting by number.
  for (int i = 0; i < 250; ++i) c.add({"big/f" + std::to_string(1000 + i) + ".txt", {}, {}, 1, 0});
  std::filesystem::create_directories(c.path("big/.hidden"));
  std::filesystem::create_directories(c.path("big/Sub"));
  std::filesystem::create_symlink(c.path("big/Sub"), c.path("big/link-to-sub"));
  std::filesystem::create_symlink(c.root, c.path("linkdir"));
  model::ItemMeta folder;
  folder.uri = c.uri("big");
  folder.title = "big";
  folder.kind = "folder";
  folder.extra = {{"name_only", true}};
  // Copies the folder's metadata, including its kind, so the stored row looks like a real folder
  // and only the disk shows that it is a link.
  model::ItemMeta link = folder;
  link.uri = c.uri("linkdir");
  link.title = "linkdir";
  const std::vector<model::ItemMeta> metas = {folder, link};
  const auto ids = *c.store->upsert_items(c.source, metas);
  const auto r = read(*c.store, ids[0], ReadLevel::Full, {}, {}, trusted());
  const auto& l = content<Listing>(r);
  // 250 files plus Sub; the hidden directory and the link are not counted. The total covers
  // everything that qualifies, though the entries stop at 200.
  EXPECT_EQ(l.total, 251u);
  EXPECT_TRUE(l.truncated);
  ASSERT_EQ(l.entries.size(), 200u);
  // Folders come before files, so Sub precedes f1000.txt.
  EXPECT_EQ(l.entries[0].name, "Sub");
  EXPECT_EQ(l.entries[0].kind, "folder");
  EXPECT_EQ(l.entries[1].name, "f1000.txt");
  EXPECT_TRUE(l.entries[1].item_id.has_value());
  // A link to a folder is not read as a folder.
  const auto viaLink = read(*c.store, ids[1], ReadLevel::Full, {}, {}, trusted());
  EXPECT_TRUE(std::holds_alternative<MetadataOnly>(viaLink->content));
  // An unreadable path lists nothing.
  EXPECT_TRUE(list_folder(*c.store, c.source, c.path("nope"), trusted())->entries.empty());
}

TEST(FirstSentence, Table) {
  struct Case {
    std::string text, title, expected;
  };
  // Covers headings, a first line that repeats the title, Chinese sentence marks and CRLF line
  // ends, which must leave no carriage return behind. Text without a sentence end is capped: 300
  // letters come back as 120. Empty text gives an empty string.
  const std::vector<Case> cases = {
      {"# Intro\n\nThis is the first sentence. More text.", "Intro", "This is the first sentence."},
      {"Short. Then more", "X", "Short. Then more"},
      {"Title line\nnext line!", "", "next line!"},
      {"## A\n## B\nbody？rest", "Z", "body？"},
      {"", "t", ""},
      {std::string(300, 'w'), "t", std::string(120, 'w')},
      {"第一句。第二句", "t", "第一句。"},
      {"Intro\r\n\r\nLine two.\r\n", "Intro", "Line two."},
  };
  for (const auto& c : cases) EXPECT_EQ(first_sentence(c.text, c.title), c.expected) << c.text;
}

}  // namespace
}  // namespace tavo_core::search::read
