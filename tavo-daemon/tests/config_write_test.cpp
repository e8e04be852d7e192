/*
 * Checks that rewriting a TOML configuration with write_roots and write_settings changes the keys
 * they own and leaves the surrounding text byte for byte. The tests work in temporary folders: put
 * lays down a starting file, one of the writers runs on it, and slurp reads the result back for a
 * raw comparison or a toml++ parse. Beyond the text itself they cover failed writes, file
 * permissions, a symbolic link at the temporary name, and threads that take turns under a mutex.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tavo_daemon/config.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_daemon::config::SettingsWrite;
using tavo_daemon::config::write_roots;
using tavo_daemon::config::write_settings;

// Reads in binary mode so that no byte is translated before a comparison. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The unnamed stream is closed at the end of the statement, so the
// text is in the file when this returns.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Filled by position: the sensitive folders, sensitive_mode, mode, model, and last the fetch flag
// under bookmarks, as the expected texts below show.
const SettingsWrite kSettings{{"/s/a", "/s/b"}, "deny", "eco", "bge-m3", true};

TEST(ConfigWrite, ByteIdenticalOutsideTheKeys) {
  struct Case {
    std::string before;
    bool settings;  // write_settings, else write_roots {"/r/1", "/r/2"}
    std::string after;
  };
  // A key that exists is rewritten where it stands. Missing top-level keys follow the last
  // top-level key, or go before the first table header when there is none, because after a header
  // they would belong to that table. The fetch key joins an existing bookmarks table, inline or
  // not; a bookmarks value that is no table is replaced by an inline one.
  const std::vector<Case> cases = {
      {"", false, "roots = [\"/r/1\", \"/r/2\"]\n"},
      {"", true,
       "sensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = \"deny\"\nmode = \"eco\"\nmodel = "
       "\"bge-m3\"\n\n[bookmarks]\n"
       "fetch = true\n"},
      // A multi-line array becomes one line; the comment above stays; the one after the value goes.
      {"# my folders\nroots = [\n  \"/old\",  # x\n]  # tail\nmode = 'eco'\n", false,
       "# my folders\nroots = [\"/r/1\", \"/r/2\"]\nmode = 'eco'\n"},
      {"# top\nmode = \"balanced\" # was\n\n[bookmarks]\n# keep\nenabled = false\nfetch_interval_ms = "
       "5\n\n[http]\n"
       "port = 1 # p\n\n# end\n",
       true,
       "# top\nmode = \"eco\"\nsensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = \"deny\"\nmodel = "
       "\"bge-m3\"\n\n"
       "[bookmarks]\n# keep\nenabled = false\nfetch_interval_ms = 5\nfetch = true\n\n[http]\nport = 1 # "
       "p\n\n# end\n"},
      {"bookmarks = { enabled = false }\n", true,
       "bookmarks = { enabled = false, fetch = true }\nsensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = "
       "\"deny\"\n"
       "mode = \"eco\"\nmodel = \"bge-m3\"\n"},
      {"bookmarks = {}\n", true,
       "bookmarks = { fetch = true }\nsensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = \"deny\"\nmode = "
       "\"eco\"\n"
       "model = \"bge-m3\"\n"},
      {"[http]\nenabled = true\n# trailing\n\n", true,
       "sensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = \"deny\"\nmode = \"eco\"\nmodel = "
       "\"bge-m3\"\n[http]\n"
       "enabled = true\n\n[bookmarks]\nfetch = true\n# trailing\n\n"},
      {"bookmarks = 3\n", true,
       "bookmarks = { fetch = true }\nsensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = \"deny\"\nmode = "
       "\"eco\"\n"
       "model = \"bge-m3\"\n"},
      {"[bookmarks]\nfetch = false # old\n", true,
       "sensitive = [\"/s/a\", \"/s/b\"]\nsensitive_mode = \"deny\"\nmode = \"eco\"\nmodel = "
       "\"bge-m3\"\n[bookmarks]\n"
       "fetch = true\n"},
      {"x = 1", false, "x = 1\nroots = [\"/r/1\", \"/r/2\"]\n"},
  };
  tavo_test::TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = dir / fmt::format("c{}.toml", i);
    // An empty starting text means that no file is made, so those cases also show the writer
    // creating it.
    if (!cases[i].before.empty()) put(file, cases[i].before);
    auto w = cases[i].settings ? write_settings(file, kSettings) : write_roots(file, {"/r/1", "/r/2"});
    ASSERT_TRUE(w) << w.error().full();
    EXPECT_EQ(slurp(file), cases[i].after);
    // Guards the table itself: an expected text with a TOML mistake in it would otherwise pass as
    // long as the writer made the same mistake.
    EXPECT_NO_THROW((void)toml::parse(slurp(file)));
  }
}

TEST(ConfigWrite, EmptyListsAndOddTexts) {
  tavo_test::TempDir dir;
  const fs::path file = dir / "config.toml";
  SettingsWrite s = kSettings;
  // The first path needs escapes for its quotes and backslash. The second holds a byte that is not
  // valid UTF-8, which TOML cannot carry; it comes back as U+FFFD, the bytes EF BF BD.
  s.sensitive = {"/a \"q\"\\b", std::string("/bad\xff")};
  ASSERT_TRUE(write_settings(file, s));
  auto doc = toml::parse(slurp(file));
  EXPECT_EQ(*doc["sensitive"][0].value<std::string>(), "/a \"q\"\\b");
  EXPECT_EQ(*doc["sensitive"][1].value<std::string>(), "/bad\xEF\xBF\xBD");
  // An emptied list has to be written as an empty array; a dropped key or the two old paths left
  // behind would fail the search below.
  s.sensitive.clear();
  ASSERT_TRUE(write_settings(file, s));
  EXPECT_NE(slurp(file).find("sensitive = []\n"), std::string::npos);
}

TEST(ConfigWrite, FailuresLeaveTheFileAlone) {
  tavo_test::TempDir dir;
  const fs::path file = dir / "config.toml";
  put(file, "not = = toml\n");
  auto bad = write_roots(file, {"/x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "解析 " + file.string());
  EXPECT_EQ(slurp(file), "not = = toml\n");

  // The temporary file cannot be made (a folder holds its name): the target stays as it was.
  const fs::path target = dir / "ok.toml";
  put(target, "x = 1\n");
  // The inner folder makes ok.toml.new a non-empty directory, so neither an unlink nor a plain
  // rmdir can clear the name.
  fs::create_directories(dir / "ok.toml.new" / "inside");
  auto blocked = write_roots(target, {"/x"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "写入 " + (dir / "ok.toml.new").string());
  EXPECT_EQ(slurp(target), "x = 1\n");
}

TEST(ConfigWrite, KeepsTheModeAndNeverFollowsALinkAtTheTemporaryName) {
  tavo_test::TempDir dir;
  const fs::path file = dir / "config.toml";
  put(file, "x = 1\n");
  // Mode 0640 is chosen to differ from the 0600 that a new file gets below, so a replacement that
  // forgot to copy the old mode would show.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path victim = dir / "victim";
  put(victim, "keep");
  // Opening the temporary name through this link would truncate the victim, whose text is compared
  // after the write.
  fs::create_symlink(victim, dir / "config.toml.new");
  ASSERT_TRUE(write_roots(file, {"/r"}));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The parent folder does not exist yet, so the writer has to make it as well, with access for
  // the owner alone.
  const fs::path fresh = dir / "sub" / "new.toml";
  ASSERT_TRUE(write_roots(fresh, {"/r"}));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ConfigWrite, ConcurrentRewritesUnderOneLockLeaveOneRequestsValues) {
  tavo_test::TempDir dir;
  const fs::path file = dir / "config.toml";
  put(file, "# settings\n[http]\nport = 1\n");
  std::mutex lock;  // what Shared::rewrite_config holds
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      // The folder, sensitive_mode and fetch all derive from i, so a file mixed from two requests
      // can be told apart. For example, 7 gives /s/7, deny and false, while 8 gives /s/8, outline
      // and true.
      SettingsWrite s{{fmt::format("/s/{}", i)}, i % 2 ? "deny" : "outline", "eco", "e5-small", i % 2 == 0};
      std::lock_guard g(lock);
      if (!write_settings(file, s)) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto doc = toml::parse(slurp(file));
  const std::string folder = *doc["sensitive"][0].value<std::string>();
  // Dropping the three characters of "/s/" leaves the number of the thread that wrote last; the
  // other values must match that number.
  const int i = std::stoi(folder.substr(3));
  EXPECT_EQ(*doc["sensitive_mode"].value<std::string>(), i % 2 ? "deny" : "outline");
  EXPECT_EQ(*doc["bookmarks"]["fetch"].value<bool>(), i % 2 == 0);
  EXPECT_EQ(*doc["http"]["port"].value<int64_t>(), 1);
  // With a start position of 0, rfind can match at the very beginning only, so this tests that the
  // first comment line survived 50 rewrites.
  EXPECT_EQ(slurp(file).rfind("# settings\n", 0), 0u);
}

}  // namespace
