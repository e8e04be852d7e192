/*
 * Checks how the configuration is put together from built-in defaults, config.toml and environment
 * variables, and which bad input is an error rather than ignored. The fixture points HOME and the
 * data folder into a temporary directory, and each test then writes a file or sets variables
 * before calling Config::load(). Two tests are tables whose cases run in one loop and rewrite the
 * same file. The helpers for numbers, flags and moving the old data folder are tested without the
 * fixture.
 */
#include "tavo_daemon/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_daemon::config::Config;

class ConfigTest : public ::testing::Test {
 protected:
  // HOME is made canonical before it is exported, so a root still compares equal to home if
  // loading resolves links. The two unset calls keep the developer's own environment out of the
  // expected defaults.
  void SetUp() override {
    home = fs::canonical(dir.path()) / "home";
    fs::create_directories(home);
    env.set("HOME", home.string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("TAVO_MODELS_DIR");
    data = dir / "data" / "Sorvanta";
  }
  // Creates the data folder here and not in SetUp, because the defaults test checks that loading
  // leaves it absent. Opening the stream truncates, so each table case replaces the text of the
  // one before.
  void write_config(const std::string& text) {
    fs::create_directories(data);
    std::ofstream(data / "config.toml") << text;
  }
  tavo_test::TempDir dir;
  tavo_daemon_test::EnvGuard env;
  fs::path home, data;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrVariables) {
  auto c = Config::load();
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->config_path, data / "config.toml");
  EXPECT_EQ(c->roots, std::vector<fs::path>{home});
  EXPECT_TRUE(c->sensitive.empty());
  EXPECT_EQ(c->sensitive_mode, tavo_daemon::config::SensitiveMode::Outline);
  EXPECT_EQ(c->mode, tavo_ipc::SchedulerMode::Balanced);
  EXPECT_EQ(c->model.id, "multilingual-e5-small@v1");
  // Only the range 1 to 4 is checked, so the test does not depend on one exact default.
  EXPECT_GE(c->max_workers, 1u);
  EXPECT_LE(c->max_workers, 4u);
  EXPECT_EQ(c->db, data / "tavo.db");
  EXPECT_EQ(c->socket, data / "tavo.sock");
  EXPECT_TRUE(c->bookmarks);
  EXPECT_FALSE(c->fetch.enabled);
  EXPECT_EQ(c->fetch.interval, std::chrono::milliseconds(2000));
  EXPECT_EQ(c->fetch.timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(c->fetch.max_body, 2097152u);
  EXPECT_FALSE(c->http_port);
  EXPECT_TRUE(c->env_overrides.empty());
  EXPECT_FALSE(c->roots_from_env);
  EXPECT_EQ(c->library_dir, home / ".config");
  EXPECT_EQ(c->models_dir, data / "models");
  EXPECT_TRUE(c->is_default_location());
  EXPECT_FALSE(fs::exists(data)) << "loading creates nothing";
}

TEST_F(ConfigTest, FileValuesEnvironmentAndPrecedence) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  };
  // The cases without a note of their own show that unknown keys are ignored, that an explicit
  // empty list means no roots while a missing key means the home folder, and that repeated roots
  // collapse after "~/." is reduced to home. A number variable that does not parse or is out of
  // range leaves the file's value: "abc" keeps 7 workers and "70000" keeps port 9000. A port alone
  // does not turn HTTP on.
  const std::vector<Case> cases = {
      {"", {}, [&](const Config& c) { EXPECT_EQ(c.roots.size(), 1u); }},
      {"unknown = 3\n[other]\nx = 1\n",
       {},
       [&](const Config& c) { EXPECT_EQ(c.roots, std::vector<fs::path>{home}); }},
      {"roots = []\n", {}, [](const Config& c) { EXPECT_TRUE(c.roots.empty()); }},
      {"roots = [\"~\", \"~/Docs\", \"~other/x\", \"/nonexistent/a/\"]\n",
       {},
       [&](const Config& c) {
         // Only "~" alone or before a slash is expanded; "~other/x" stays literal, and the
         // trailing slash of the last root is kept.
         EXPECT_EQ(c.roots, (std::vector<fs::path>{home, home / "Docs", "~other/x", "/nonexistent/a/"}));
       }},
      {"roots = [\"~\", \"~/.\", \"~\"]\n",
       {},
       [&](const Config& c) { EXPECT_EQ(c.roots, std::vector<fs::path>{home}); }},
      {"roots = [\"/x\"]\n",
       {{"TAVO_ROOTS", ""}},
       [](const Config& c) {
         // A variable that is set but empty still overrides the file, giving no roots instead of
         // "/x".
         EXPECT_TRUE(c.roots.empty());
         EXPECT_TRUE(c.roots_from_env);
       }},
      {"",
       {{"TAVO_ROOTS", "/a::/b"}},
       [](const Config& c) {
         // The empty piece between the two colons is dropped and does not become an empty path.
         EXPECT_EQ(c.roots, (std::vector<fs::path>{"/a", "/b"}));
       }},
      {"sensitive = [\"/nonexistent/p/../q/./\"]\nsensitive_mode = \"deny\"\n",
       {},
       [](const Config& c) {
         // Normalised although nothing exists there: "p/.." cancels out, and "." and the trailing
         // slash go.
         EXPECT_EQ(c.sensitive, std::vector<fs::path>{"/nonexistent/q"});
         EXPECT_EQ(c.sensitive_mode, tavo_daemon::config::SensitiveMode::Deny);
       }},
      {"model = \"e5-small\"\n",
       {{"TAVO_MODEL", "bge-m3"}},
       [](const Config& c) {
         // The variable wins over the file, the short name becomes the full id, and the override
         // is recorded by variable name.
         EXPECT_EQ(c.model.id, "bge-m3@v1");
         EXPECT_EQ(c.env_overrides, std::vector<std::string>{"TAVO_MODEL"});
       }},
      {"max_workers = 7\n",
       {{"TAVO_MAX_WORKERS", "abc"}},
       [](const Config& c) { EXPECT_EQ(c.max_workers, 7u); }},
      {"max_workers = 7\n",
       {{"TAVO_MAX_WORKERS", "+0"}},
       [](const Config& c) { EXPECT_EQ(c.max_workers, 0u); }},
      {"[bookmarks]\nenabled = true\nfetch_max_kb = 0\n",
       {{"TAVO_BOOKMARKS", "TRUE"}},
       [](const Config& c) {
         // "TRUE" is not an accepted spelling of true, so the variable switches off what the file
         // enabled. A limit of 0 KiB is raised to 1 KiB.
         EXPECT_FALSE(c.bookmarks);
         EXPECT_EQ(c.fetch.max_body, 1024u);
       }},
      {"[bookmarks]\nfetch_max_kb = 3\nfetch_interval_ms = 0\n",
       {},
       [](const Config& c) {
         // 3 * 1024 = 3072 bytes; unlike the size, an interval of 0 is kept.
         EXPECT_EQ(c.fetch.max_body, 3072u);
         EXPECT_EQ(c.fetch.interval, std::chrono::milliseconds(0));
       }},
      {"[bookmarks]\nfetch_max_kb = 9223372036854775807\nfetch_interval_ms = 9223372036854775807\n",
       {},
       [](const Config& c) {
         // Multiplying this many KiB by 1024 does not fit in 64 bits, so the limit must stop at
         // the maximum and not wrap to a small one.
         EXPECT_EQ(c.fetch.max_body, UINT64_MAX) << "saturates";
         EXPECT_EQ(c.fetch.interval.count(), INT64_MAX);
       }},
      {"", {{"TAVO_HTTP_PORT", "8080"}}, [](const Config& c) { EXPECT_FALSE(c.http_port); }},
      {"",
       {{"TAVO_HTTP", "yes"}, {"TAVO_HTTP_PORT", "+8080"}},
       [](const Config& c) { EXPECT_EQ(c.http_port, 8080); }},
      {"[http]\nenabled = true\nport = 9000\n",
       {{"TAVO_HTTP_PORT", "70000"}},
       [](const Config& c) { EXPECT_EQ(c.http_port, 9000); }},
      {"[http]\nenabled = true\n", {{"TAVO_HTTP", "0"}}, [](const Config& c) { EXPECT_FALSE(c.http_port); }},
      {"", {{"TAVO_DB", "/tmp/other.db"}}, [](const Config& c) { EXPECT_FALSE(c.is_default_location()); }},
      {"",
       {{"TAVO_IDLE_SECS", "0"}, {"TAVO_HOLD_RECONCILE_MS", "-5"}},
       [](const Config& c) {
         // Zero is a valid value, and "-5" must end as 0 instead of wrapping to a huge unsigned
         // number.
         EXPECT_EQ(c.idle_secs, 0u);
         EXPECT_EQ(c.hold_reconcile_ms, 0u);
       }},
      {"", {{"XDG_CONFIG_HOME", "/cfg"}}, [](const Config& c) { EXPECT_EQ(c.library_dir, "/cfg"); }},
      {"db = \"~/x.db\"\nsocket = \"~/s.sock\"\n",
       {},
       [&](const Config& c) {
         EXPECT_EQ(c.db, home / "x.db");
         EXPECT_EQ(c.socket, home / "s.sock");
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // One guard per case, since variables must not carry over: the last case expects db from the
    // file, although an earlier one sets TAVO_DB.
    tavo_daemon_test::EnvGuard local;
    write_config(cases[i].file);
    for (const auto& [k, v] : cases[i].env) local.set(k, v);
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().full();
    cases[i].check(*c);
  }
}

TEST_F(ConfigTest, TavoConfigNamesAMissingFile) {
  env.set("TAVO_CONFIG", (dir / "nowhere" / "c.toml").string());
  auto c = Config::load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config_path, dir / "nowhere" / "c.toml");
  // A different configuration path does not count as leaving the default location, whereas TAVO_DB
  // does.
  EXPECT_TRUE(c->is_default_location());
}

TEST_F(ConfigTest, Errors) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string starts;
  };
  const std::string parse = "解析 " + (data / "config.toml").string() + ": ";
  // Wrong types, out-of-range numbers and NUL characters in paths share the prefix of a syntax
  // error. So port 70000 fails in the file, though the same value in a variable is ignored. Modes
  // are stricter: an empty or wrongly cased variable is an error. The last case shows that the
  // file takes the short model name and not the full id. Rejected text is quoted with escapes, so
  // a quote and a tab appear as \" and \t.
  const std::vector<Case> cases = {
      {"max_workers = -1\n", {}, parse},
      {"max_workers = \"3\"\n", {}, parse},
      {"[http]\nport = 70000\n", {}, parse},
      {"roots = [1]\n", {}, parse},
      {"roots = \"/x\"\n", {}, parse},
      {"roots = [\"/a\\u0000b\"]\n", {}, parse},
      {"db = \"/a\\u0000b\"\n", {}, parse},
      {"not toml ===\n", {}, parse},
      {"", {{"TAVO_MODE", ""}}, "未知调度模式 \"\"（aggressive / balanced / eco）"},
      {"", {{"TAVO_MODE", "Eco"}}, "未知调度模式 \"Eco\"（aggressive / balanced / eco）"},
      {"mode = \"eco\"\n",
       {{"TAVO_SENSITIVE_MODE", "a\"b\t"}},
       "未知敏感目录模式 \"a\\\"b\\t\"（outline / deny）"},
      {"model = \"multilingual-e5-small@v1\"\n",
       {},
       "未知语义模型 \"multilingual-e5-small@v1\"（bge-m3 / e5-small）"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    tavo_daemon_test::EnvGuard local;
    write_config(cases[i].file);
    for (const auto& [k, v] : cases[i].env) local.set(k, v);
    auto c = Config::load();
    ASSERT_FALSE(c);
    // A prefix match: rfind from position 0 can only succeed at the start, and the detail after
    // the prefix is left open.
    EXPECT_EQ(c.error().full().rfind(cases[i].starts, 0), 0u) << c.error().full();
  }
}

TEST_F(ConfigTest, UnreadableFilesAreReadErrors) {
  fs::create_directories(data);
  const std::string read = "读取 " + (data / "config.toml").string();
  // A folder in place of the file exists but cannot be read as one, so it must not be taken for a
  // missing file, which would give defaults.
  fs::create_directory(data / "config.toml");
  auto folder = Config::load();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), read);
  fs::remove(data / "config.toml");

  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((data / "config.toml").c_str(), 0600), 0);
  auto fifo = Config::load();  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), read);
  fs::remove(data / "config.toml");

  {
    std::ofstream big(data / "config.toml");
    // Two characters, 1048576 and a newline make 1048579 bytes, just over 1 MiB. The text is a
    // valid TOML comment, so the size alone causes the error. The inner scope closes the stream,
    // which flushes it before loading.
    big << "# " << std::string((1 << 20), 'x') << "\n";
  }
  auto large = Config::load();
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), read);
}

TEST(ConfigHelpers, NumbersAndFlags) {
  using tavo_daemon::config::parse_number;
  EXPECT_EQ(parse_number("+3"), 3u);
  EXPECT_EQ(parse_number("18446744073709551615"), UINT64_MAX);
  // One above the largest 64-bit value is refused, not clamped.
  EXPECT_FALSE(parse_number("18446744073709551616"));
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "++1", "0x1"}) EXPECT_FALSE(parse_number(bad)) << bad;
  // The optional limit is inclusive: 65535 passes and 65536 does not.
  EXPECT_EQ(parse_number("65535", 65535), 65535u);
  EXPECT_FALSE(parse_number("65536", 65535));

  tavo_daemon_test::EnvGuard env;
  // The match is exact and in lower case; an empty value counts as false, as does an unset
  // variable below.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                                 {"on", true},
                                                                                 {"yes", true},
                                                                                 {"true", true},
                                                                                 {"TRUE", false},
                                                                                 {"", false},
                                                                                 {"0", false}}) {
    env.set("TAVO_BOOKMARKS", value);
    EXPECT_EQ(tavo_daemon::config::env_flag("TAVO_BOOKMARKS"), expected) << value;
  }
  env.unset("TAVO_BOOKMARKS");
  EXPECT_FALSE(tavo_daemon::config::env_flag("TAVO_BOOKMARKS"));
}

TEST(ConfigHelpers, LegacyFolderMigration) {
  tavo_test::TempDir dir;
  fs::create_directories(dir / "Tavo");
  std::ofstream(dir / "Tavo" / "tavo.db") << "x";
  auto moved = tavo_daemon::config::migrate_legacy_data_dir(dir.path());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(fs::exists(dir / "Sorvanta" / "tavo.db"));
  EXPECT_FALSE(fs::exists(dir / "Tavo"));
  // With both folders present the call still succeeds but leaves the old one where it is.
  fs::create_directories(dir / "Tavo");
  ASSERT_TRUE(tavo_daemon::config::migrate_legacy_data_dir(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "Tavo")) << "never merged";
}

}  // namespace
