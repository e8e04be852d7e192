// The shared log: where lines go by default, what an installed sink receives, and level filters.
#include "tavo_platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "tavo_test/temp_dir.hpp"

namespace {

namespace log = tavo_platform::log;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `fn` with standard output and standard error sent to files; answers their contents.
std::pair<std::string, std::string> with_std_streams_captured(const std::function<void()>& fn) {
  tavo_test::TempDir t;
  // Text buffered before the switch would otherwise be flushed into the capture files and be taken
  // for output of `fn`.
  std::fflush(stdout);
  std::fflush(stderr);
  // These duplicates keep the original streams reachable, since the later dup2 calls overwrite
  // descriptors 1 and 2.
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int out = ::open((t / "out").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((t / "err").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  fn();
  // Flush before switching back, or output that `fn` left in the stdio buffers would reach the
  // real streams and be missing from the answer.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {out, err, saved_out, saved_err}) ::close(fd);
  return {read_all(t / "out"), read_all(t / "err")};
}

TEST(Log, GoesToStandardErrorNeverStandardOutput) {
  auto [out, err] = with_std_streams_captured([] {
    log::warn("tavo_platform::test", "写入失败", {{"path", "/a b"}, {"err", "EIO"}});
  });
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("[tavo_platform::test]"), std::string::npos) << err;
  EXPECT_NE(err.find("写入失败 path=/a b err=EIO\n"), std::string::npos) << err;
}

TEST(Log, InstalledSinkAndLevels) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %n %v");
  // set_sink hands back the sink it replaces; `before` and `old_level` are kept so that the end of
  // the test can restore both.
  const auto before = log::set_sink(sink);
  const auto old_level = log::set_level(spdlog::level::warn);
  log::set_target_level("tavo_x::store", spdlog::level::debug);

  // A target's level covers the targets below it, on "::" boundaries only.
  EXPECT_TRUE(log::enabled(spdlog::level::debug, "tavo_x::store"));
  EXPECT_TRUE(log::enabled(spdlog::level::debug, "tavo_x::store::migrations"));
  EXPECT_FALSE(log::enabled(spdlog::level::debug, "tavo_x::storekeeper"));
  EXPECT_FALSE(log::enabled(spdlog::level::info, "tavo_x"));
  EXPECT_TRUE(log::enabled(spdlog::level::warn, "other"));
  log::set_target_level("tavo_x::store::migrations", spdlog::level::err);  // the longest prefix wins
  // No level is set for `step` itself, so it takes err from `migrations`, not debug from the
  // shorter `tavo_x::store`.
  EXPECT_FALSE(log::enabled(spdlog::level::warn, "tavo_x::store::migrations::step"));
  EXPECT_TRUE(log::enabled(spdlog::level::debug, "tavo_x::store::sqlite"));

  log::debug("tavo_x::store::sqlite", "打开", {{"n", "1"}});
  log::info("other", "dropped");
  log::error("other", "出错");
  log::reset_target_levels();
  log::debug("tavo_x::store::sqlite", "dropped after reset");

  // Restores the earlier sink and at the same time shows that `sink` was still the installed one.
  EXPECT_EQ(log::set_sink(before), sink);
  log::set_level(old_level);
  // Two of the four messages get through: info is below the general warn level, and the second
  // debug call comes after the target levels are gone.
  EXPECT_EQ(captured.str(), "debug tavo_x::store::sqlite 打开 n=1\nerror other 出错\n");
}

}  // namespace
