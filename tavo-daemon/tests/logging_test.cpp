/*
 * Checks how the daemon's log is set up: which messages a filter text lets through, when the file
 * is rotated, where it lies and how it is opened. The filter, rotation and path tests call their
 * functions directly, while the last one runs the whole setup from a configuration and reads the
 * file back. The log sink is shared by the whole process, so that test clears it after each setup.
 */
#include "tavo_daemon/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "env_guard.hpp"
#include "tavo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_platform::log::Level;

// Reads in binary so that contents compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFilter, Directives) {
  using Targets = std::vector<std::pair<std::string, Level>>;
  struct Case {
    std::string text;
    bool valid;
    Level level;
    Targets targets;
  };
  // A bare level sets the default, and name=level sets one target. A bare word that is no level
  // counts as a target at trace, so "loud" is valid while "x=loud" is not. Blanks around the parts
  // are trimmed; one inside a name is an error.
  const std::vector<Case> cases = {
      {"debug", true, Level::debug, {}},
      {"info,ort=warn", true, Level::info, {{"ort", Level::warn}}},
      {"warn,tavo_daemon::server=trace", true, Level::warn, {{"tavo_daemon::server", Level::trace}}},
      {" error , tavo_core = off ", true, Level::err, {{"tavo_core", Level::off}}},
      {"tavo_daemon", true, Level::info, {{"tavo_daemon", Level::trace}}},
      {"", false, Level::info, {}},
      {"loud", true, Level::info, {{"loud", Level::trace}}},
      {"x=loud", false, Level::info, {}},
      {"a b=info", false, Level::info, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = tavo_daemon::parse_log_filter(c.text);
    ASSERT_EQ(f.has_value(), c.valid);
    // The level and targets listed for invalid texts are only fillers and are not compared.
    if (!f) continue;
    EXPECT_EQ(f->level, c.level);
    EXPECT_EQ(f->targets, c.targets);
  }
  tavo_daemon_test::EnvGuard env;
  env.set("TAVO_LOG", "x=nope");
  // An invalid variable does not fail: the result is info with ort held at warn. A valid one
  // replaces that default.
  auto fallback = tavo_daemon::env_log_filter();
  EXPECT_EQ(fallback.level, Level::info);
  EXPECT_EQ(fallback.targets, (Targets{{"ort", Level::warn}}));
  env.set("TAVO_LOG", "debug");
  EXPECT_EQ(tavo_daemon::env_log_filter().level, Level::debug);
}

TEST(LogRotation, AtTheLimitAndBeyond) {
  tavo_test::TempDir dir;
  const fs::path log = dir / "zirividud.log";
  auto missing = tavo_daemon::rotate_log(log, 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(log)) << "nothing is created";

  std::ofstream(log, std::ios::binary) << std::string(10, 'a');
  auto at_limit = tavo_daemon::rotate_log(log, 10);
  ASSERT_TRUE(at_limit);
  // Exactly 10 bytes at a limit of 10 stay in place; the byte appended next makes 11 and triggers
  // the rotation.
  EXPECT_FALSE(*at_limit);
  EXPECT_EQ(fs::file_size(log), 10u);

  std::ofstream(log, std::ios::binary | std::ios::app) << "b";
  // Whatever sits at the copy's name (here a link to someone's file) is replaced, not followed.
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "zirividud.log.1");
  auto over = tavo_daemon::rotate_log(log, 10);
  ASSERT_TRUE(over);
  EXPECT_TRUE(*over);
  // The log still exists after rotation but is empty; file_size would throw if it were gone.
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(slurp(dir / "zirividud.log.1"), std::string(10, 'a') + "b");
  EXPECT_FALSE(fs::is_symlink(dir / "zirividud.log.1"));
  EXPECT_EQ(fs::status(dir / "zirividud.log.1").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(tavo_daemon::LOG_LIMIT, 10485760u);
}

TEST(LogPath, BesideTheDatabase) {
  EXPECT_EQ(tavo_daemon::log_path_for_db("/d/tavo.db"), "/d/zirividud.log");
  // A bare file name has no parent folder, and the log must then stay relative and not land in the
  // root.
  EXPECT_EQ(tavo_daemon::log_path_for_db("tavo.db"), "zirividud.log");
}

TEST(DaemonLogging, OwnerOnlyFileAndNoLinkFollowed) {
  tavo_test::TempDir dir;
  tavo_daemon::config::Config c;
  // The "db" folder is not created here, so the setup has to make it before it can open the log.
  c.db = dir / "db" / "tavo.db";
  c.socket = dir / "s.sock";
  tavo_daemon::init_daemon_logging(c);
  tavo_platform::log::info("tavo_daemon", "第一行", {{"k", "v"}});
  const fs::path log = dir / "db" / "zirividud.log";
  const std::string text = slurp(log);
  const bool on_terminal = ::isatty(2);
  // Cleared before the skip, which returns at once and would leave the sink pointing at this
  // test's log.
  tavo_platform::log::set_sink(nullptr);
  if (on_terminal) GTEST_SKIP() << "standard error is a terminal";
  EXPECT_NE(text.find("tavo_daemon: 第一行 k=v\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes in the file";
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A link at the log's name: the logger falls back to standard error and the target stays.
  tavo_test::TempDir other;
  const fs::path victim = other / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(other / "db");
  fs::create_symlink(victim, other / "db" / "zirividud.log");
  c.db = other / "db" / "tavo.db";
  // The capture must begin before the setup, as the notice is written while the log is being
  // opened.
  testing::internal::CaptureStderr();
  tavo_daemon::init_daemon_logging(c);
  const std::string err = testing::internal::GetCapturedStderr();
  tavo_platform::log::set_sink(nullptr);
  EXPECT_NE(err.find("打不开日志文件，改写 stderr："), std::string::npos) << err;
  EXPECT_EQ(slurp(victim), "keep");
}

}  // namespace
