/*
 * Checks how robots.txt text is parsed into rules for one agent name and how those rules decide on
 * a target. The table pairs a robots text with one target and the expected answer, the second test
 * looks at the stored rules, and the last one feeds patterns large enough to expose slow matching.
 */
#include "tavo_connectors/bookmark/robots.hpp"

#include <gtest/gtest.h>

using tavo_connectors::bookmark::fetch::Robots;

namespace {

struct Case {
  const char* robots;
  const char* target;
  bool allowed;
};

TEST(Robots, Table) {
  // The longest matching pattern wins: for /private/pub/x the Allow of 12 characters beats the
  // Disallow of 8. On a tie Allow wins, in whichever order the two stand. Agent names ignore case
  // but paths do not. With a closing '$' the last piece must sit at the end of the target, so
  // /a*b*c$ matches /abcbc by its second c, not its first.
  const Case cases[] = {
      {"User-agent: *\nDisallow: /private\nAllow: /private/pub", "/private/pub/x", true},
      {"User-agent: *\nDisallow: /private\nAllow: /private/pub", "/private/x", false},
      {"User-agent: *\nAllow: /p\nDisallow: /p", "/p", true},
      {"User-agent: *\nDisallow: /p\nAllow: /p", "/p", true},
      {"User-agent: *\nDisallow: /*.pdf$", "/a/b.pdf", false},
      {"User-agent: *\nDisallow: /*.pdf$", "/a/b.pdf?x=1", true},
      {"User-agent: *\nDisallow: /a*b*c", "/axxbyyc/z", false},
      {"User-agent: *\nDisallow: /a*b*c", "/acb", true},
      {"User-agent: *\nDisallow: /a*b*c$", "/abcbc", false},
      {"User-agent: *\nDisallow: /a*b*c$", "/abcbcx", true},
      {"User-agent: *\nDisallow: /a**$", "/a", false},
      // A group of our own with only an empty Disallow yields nothing, so "*" applies.
      {"User-agent: sorvanta\nDisallow:\n\nUser-agent: *\nDisallow: /", "/x", false},
      {"User-agent: Sorvanta\nDisallow: /x\nUser-agent: *\nDisallow: /", "/y", true},
      {"User-agent: sorv\nDisallow: /x", "/x", false},
      {"User-agent: sorvanta-bot\nDisallow: /x", "/x", true},
      {"User-agent: sorvanta/1.0\nDisallow: /x", "/x", true},
      {"User-agent:\nDisallow: /x", "/x", false},
      // Blank and comment lines do not end a group; a sitemap line does.
      {"User-agent: other\n\n# c\nUser-agent: sorvanta\nDisallow: /x", "/x", false},
      {"User-agent: sorvanta\nSitemap: http://h/s\nUser-agent: other\nDisallow: /x", "/x", true},
      {"Disallow: /x\nUser-agent: *\nAllow: /y", "/x", true},
      {"User-agent: *\r\nDisallow: /x # no\r\n", "/x", false},
      {"User-agent: *\r\nDisallow: /x # no\r\n", "/x%20", false},
      {"User-agent: *\nDisallow: $", "/", true},
      {"User-agent: *\nDisallow: /X", "/x", true},
      {"user-agent : *\nDISALLOW:/a:b", "/a:b/c", false},
      {"", "/anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Robots::parse(c.robots, "sorvanta").allowed(c.target), c.allowed)
        << c.robots << " | " << c.target;
  }
  EXPECT_FALSE(Robots::disallow_all().allowed("/"));
  EXPECT_FALSE(Robots::disallow_all().allowed("/a?b"));
  // A default-made object holds no rules and allows the path.
  EXPECT_TRUE(Robots().allowed("/a"));
}

TEST(Robots, RuleOrderKeptAcrossGroups) {
  auto r = Robots::parse("User-agent: a\nAllow: /1\nUser-agent: *\nDisallow: /2\nUser-agent: b\nDisallow: /3",
                         "ab");
  // A group applies when its name occurs within ours, so both a and b match "ab" and their rules
  // are joined in file order. The "*" group between them is left out because named groups matched.
  std::vector<Robots::Rule> want = {{true, "/1"}, {false, "/3"}};
  EXPECT_EQ(r.rules(), want);
}

TEST(Robots, WildcardsStayLinear) {
  // 512 KiB of wildcards and pieces against a long target: quadratic matching would take minutes.
  std::string pattern = "/";
  while (pattern.size() < (512u << 10)) pattern += "*a";
  // The target holds no b, so neither this pattern nor the long literal one can match, and the
  // answer is reached only after the matcher has worked through its input.
  pattern += "b";
  std::string target = "/" + std::string(64 << 10, 'a');
  auto r = Robots::parse(
      "User-agent: *\nDisallow: " + pattern + "\nDisallow: /" + std::string(256 << 10, 'a') + "b*" + "\n",
      "sorvanta");
  EXPECT_TRUE(r.allowed(target));
  // A run of stars stands for the same as one star, so the pattern matches the whole target and
  // blocks it.
  std::string stars = "/" + std::string(512 << 10, '*') + "$";
  EXPECT_FALSE(Robots::parse("User-agent: *\nDisallow: " + stars, "sorvanta").allowed(target));
}

}  // namespace
