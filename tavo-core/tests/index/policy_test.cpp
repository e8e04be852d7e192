// The small policies of the indexing engine: sensitive folders, the semantic budget with its
// repository cache, the worker plan and job priorities.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tavo_core/index/budget.hpp"
#include "tavo_core/model/uri.hpp"
#include "tavo_core/sched/priority.hpp"
#include "tavo_core/sched/resource.hpp"
#include "tavo_core/sensitive.hpp"
#include "tavo_test/temp_dir.hpp"

using namespace std::chrono_literals;
using tavo_core::index::budget::RepoCache;
using tavo_core::index::budget::semantic_budget;
using tavo_core::model::file_uri;
using tavo_core::sched::priority::Prioritizer;
using tavo_core::sched::resource::plan;
using tavo_core::sched::resource::Plan;
using tavo_core::sched::resource::SchedulerMode;
using tavo_core::sensitive::Sensitive;
using tavo_core::sensitive::SensitiveMode;

// A listed folder covers itself and whatever lies beneath it, compared one path component at a
// time and with case kept. A plain prefix comparison would also catch "/Users/a/Privateer", which
// only shares its first letters.
TEST(Sensitive, DenyMatchesWholeComponentsOnly) {
  Sensitive deny({"/Users/a/Private"}, SensitiveMode::Deny);
  EXPECT_TRUE(deny.denies("/Users/a/Private/tax.pdf"));
  EXPECT_TRUE(deny.denies("/Users/a/Private"));
  EXPECT_FALSE(deny.denies("/Users/a/Privateer/x"));
  EXPECT_FALSE(deny.denies("/users/a/private/x"));
  EXPECT_TRUE(deny.restricts_uri(file_uri("/Users/a/Private/tax.pdf")));
  // The space and the non-ASCII characters have to survive the trip through a URI; otherwise the
  // rebuilt path would no longer match the listed folder.
  EXPECT_TRUE(deny.denies_uri(file_uri("/Users/a/Private/税 单.pdf")));
  // A folder written with a final slash means the same folder.
  Sensitive slash({"/Users/a/Private/"}, SensitiveMode::Deny);
  EXPECT_TRUE(slash.denies("/Users/a/Private/x.txt"));
  // Accepting the final slash must not loosen the match into a text prefix, so a sibling that
  // merely starts with "Private" stays outside.
  EXPECT_FALSE(slash.denies("/Users/a/PrivateNotes/x.txt"));
}

// Outline is the weaker mode: restricts_uri holds in both modes, while denies and denies_uri hold
// only under Deny. A caller that checks only denial would therefore treat an outlined file as
// unrestricted.
TEST(Sensitive, OutlineRestrictsWithoutDenying) {
  Sensitive outline({"/Users/a/Private"}, SensitiveMode::Outline);
  EXPECT_FALSE(outline.denies("/Users/a/Private/tax.pdf"));
  EXPECT_EQ(outline.of("/Users/a/Private/tax.pdf"), SensitiveMode::Outline);
  EXPECT_EQ(outline.of("/Users/a/Public/tax.pdf"), std::nullopt);
  EXPECT_TRUE(outline.restricts_uri(file_uri("/Users/a/Private/tax.pdf")));
  EXPECT_FALSE(outline.denies_uri(file_uri("/Users/a/Private/tax.pdf")));
}

TEST(Sensitive, WebAddressesAndTheEmptyPolicyAreNeverSensitive) {
  for (auto mode : {SensitiveMode::Outline, SensitiveMode::Deny}) {
    // The folder "/" covers every local path, so the web address gets nullopt because of its
    // scheme and not because no folder happened to match.
    Sensitive s({"/"}, mode);
    EXPECT_EQ(s.of_uri("https://example.com/Users/a/Private"), std::nullopt);
    EXPECT_TRUE(s.restricts_uri("file:///anything"));
  }
  Sensitive none;
  EXPECT_FALSE(none.restricts_uri("file:///Users/a/Private/x"));
  EXPECT_EQ(none.of("/Users/a/Private/x"), std::nullopt);
  EXPECT_EQ(tavo_core::sensitive::parse_mode("deny"), SensitiveMode::Deny);
  // Mode names are case-sensitive, and an unknown one yields nullopt instead of falling back to a
  // mode.
  EXPECT_EQ(tavo_core::sensitive::parse_mode("Deny"), std::nullopt);
}

// Being in a repository takes txt from 64 to 0 and code from 8 to 0, while md keeps its 64. Kinds
// are compared exactly, so "Code" gets 0 where "code" gets 8, as does the empty kind.
TEST(Budget, ByKindAndRepository) {
  struct Case {
    const char* kind;
    bool in_repo;
    std::uint32_t budget;
  } cases[] = {{"md", true, 64},     {"pdf", false, 64},      {"pptx", true, 64}, {"txt", true, 0},
               {"txt", false, 64},   {"bookmark", false, 64}, {"csv", false, 4},  {"xlsx", true, 0},
               {"code", false, 8},   {"code", true, 0},       {"data", false, 0}, {"Code", false, 0},
               {"folder", false, 0}, {"", false, 0}};
  for (const auto& c : cases) EXPECT_EQ(semantic_budget(c.kind, c.in_repo), c.budget) << c.kind << c.in_repo;
}

TEST(Budget, RepoCacheWalksUpAndRemembers) {
  tavo_test::TempDir tmp;
  const auto proj = tmp.path() / "proj";
  std::filesystem::create_directories(proj / ".git");
  std::filesystem::create_directories(proj / "src" / "a");
  std::filesystem::create_directories(tmp.path() / "linked" / "x");
  std::ofstream(tmp.path() / "linked" / ".git") << "gitdir: ../proj/.git\n";
  std::filesystem::create_directories(tmp.path() / "plain");

  RepoCache cache;
  // b.rs is never created: the answer comes from the directories above it. The walk stores its
  // result for each directory it passed, here a, src and proj.
  EXPECT_TRUE(cache.in_repo(proj / "src" / "a" / "b.rs"));
  for (auto d : {proj / "src" / "a", proj / "src", proj}) EXPECT_EQ(cache.cached(d), true) << d;
  EXPECT_EQ(cache.cached(tmp.path()), std::nullopt);  // the walk stopped at the repository

  EXPECT_TRUE(cache.in_repo(tmp.path() / "linked" / "x" / "y.txt"));  // a ".git" file counts too

  // With no ".git" on the way, the walk goes up to "/" and stores false for each directory. This
  // expects that no parent of the temporary folder is itself a repository.
  EXPECT_FALSE(cache.in_repo(tmp.path() / "plain" / "notes.txt"));
  EXPECT_EQ(cache.cached("/"), false);
  EXPECT_EQ(cache.cached(tmp.path()), false);

  // Answers never expire: a repository made later is not noticed by this cache.
  std::filesystem::create_directories(tmp.path() / "plain" / ".git");
  // The stored false for "plain" answers for another file in the same folder, while the fresh
  // cache on the next line looks at the disk and finds the new ".git".
  EXPECT_FALSE(cache.in_repo(tmp.path() / "plain" / "other.txt"));
  EXPECT_TRUE(RepoCache{}.in_repo(tmp.path() / "plain" / "other.txt"));
  EXPECT_FALSE(cache.in_repo("relative-file"));
}

namespace {
// The defaults describe a machine on external power, with no battery reading and no load, so each
// table row spells out only the signals it changes.
tavo_platform::idle::SystemSignals signals(std::chrono::nanoseconds idle, bool ac = true,
                                           std::optional<float> battery = std::nullopt, float load = 0) {
  tavo_platform::idle::SystemSignals s;
  s.idle = idle;
  s.on_ac_power = ac;
  s.battery = battery;
  s.load = load;
  return s;
}
}  // namespace

TEST(WorkerPlan, ModesAndSignals) {
  struct Case {
    SchedulerMode mode;
    tavo_platform::idle::SystemSignals sig;
    unsigned max;
    Plan want;
  } cases[] = {
      {SchedulerMode::Balanced, signals(119'900ms), 8, {1, false}},
      {SchedulerMode::Balanced, signals(120s), 8, {8, true}},
      {SchedulerMode::Eco, signals(300s), 8, {4, true}},
      {SchedulerMode::Eco, signals(300s, false, 0.5f), 8, {4, false}},
      {SchedulerMode::Eco, signals(300s, false, 0.1f), 8, {1, false}},
      {SchedulerMode::Eco, signals(10s), 8, {1, false}},
      {SchedulerMode::Aggressive, signals(0s), 0, {1, true}},
      {SchedulerMode::Aggressive, signals(0s, true, std::nullopt, 0.9f), 8, {4, true}},
      {SchedulerMode::Aggressive, signals(0s, true, std::nullopt, 0.8f), 8, {8, true}},
      {SchedulerMode::Aggressive, signals(0s, false, 0.15f), 8, {1, false}},
      {SchedulerMode::Aggressive, signals(0s, false, 0.2f), 8, {8, true}},
      // Low charge counts only off external power.
      {SchedulerMode::Aggressive, signals(0s, true, 0.05f), 8, {8, true}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(plan(cases[i].mode, cases[i].sig, cases[i].max), cases[i].want) << "case " << i;
  }
}

TEST(Priorities, RecencyFocusSizeAndClamp) {
  const std::int64_t now = 1'700'000'000;
  const auto p = Prioritizer::for_home("/Users/a");
  // For a fresh file of 5,000 bytes, Documents scores 8.0 against 6.0 elsewhere in the home
  // folder, a bonus of 2. The level-1 score is the base plus 10, and the level-2 score is the base
  // itself.
  EXPECT_DOUBLE_EQ(p.base("/Users/a/Documents/x.txt", now, 5'000, now), 8.0);
  EXPECT_DOUBLE_EQ(p.l1("/Users/a/Documents/x.txt", now, 5'000, now), 18.0);
  EXPECT_DOUBLE_EQ(p.l2("/Users/a/Documents/x.txt", now, 5'000, now), 8.0);
  EXPECT_NEAR(p.base("/Users/a/x.bin", now - 30 * 86'400, 102'400, now), 3.0, 1e-12);
  EXPECT_DOUBLE_EQ(p.base("/Users/a/x.txt", now + 1'000, 5'000, now), 6.0);  // future: now
  EXPECT_NEAR(p.base("/Users/a/x.bin", now - 60 * 86'400, 1'048'576, now), 1.496, 1e-3);
  // The folder bonus also needs a whole component to match, so "DocumentsOld" stays at 6.0.
  EXPECT_DOUBLE_EQ(p.base("/Users/a/DocumentsOld/x.txt", now, 5'000, now), 6.0);
  EXPECT_DOUBLE_EQ(p.base("", now, 5'000, now), 6.0);  // not a local file: no folder bonus

  Prioritizer busy = p;
  busy.recent = {{"/Users/a/Documents", now}, {"/Users/a/Documents/old", now - 7 * 86'400}};
  EXPECT_DOUBLE_EQ(busy.base("/Users/a/Documents/old/x.txt", now, 5'000, now), 9.9);
  busy.recent.push_back({"/Users/a", now + 100});
  // The base has to stay below 10 however many bonuses add up. Since level 1 adds 10, a level-2
  // score then cannot overtake the level-1 score of an item whose base is zero or more.
  EXPECT_LE(busy.base("/Users/a/Documents/x", now, 0, now), 9.99);
}
