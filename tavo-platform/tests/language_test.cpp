/*
 * Checks how locale settings become an ordered list of language tags, and when that list counts as
 * preferring Chinese. The first test passes hand-built settings to the conversion and depends on
 * no process state. The second writes real environment variables, so its last assertion builds on
 * the values set before it.
 */
#include "tavo_platform/language.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavo_platform::language::LocaleEnv;
using Langs = std::vector<std::string>;

TEST(Language, LocaleEnvironmentToPreferredLanguages) {
  struct Case {
    LocaleEnv env;
    Langs want;
    bool chinese;
  };
  const Case cases[] = {
      {{{}, {}, {}, "zh_CN.UTF-8"}, {"zh-CN"}, true},
      {{{}, {}, {}, "en_US.UTF-8"}, {"en-US"}, false},
      {{"zh_TW:en_US:en", {}, {}, "en_US.UTF-8"}, {"zh-TW", "en-US", "en"}, true},
      {{"en_US:zh_CN", {}, {}, "zh_CN.UTF-8"}, {"en-US", "zh-CN"}, false},
      {{{}, "de_DE@euro", "fr_FR", "zh_CN"}, {"de-DE"}, false},  // LC_ALL wins
      {{{}, "", "zh_HK.UTF-8", "en_GB"}, {"zh-HK"}, true},       // empty LC_ALL is unset
      {{{}, {}, {}, "C.UTF-8"}, {}, false},
      {{"::C:", "POSIX", {}, {}}, {}, false},
      {{{}, {}, {}, {}}, {}, false},
      {{{}, {}, {}, "z"}, {"z"}, false},
  };
  for (const Case& c : cases) {
    auto got = tavo_platform::language::languages_from(c.env);
    EXPECT_EQ(got, c.want) << c.env.lang.value_or("-");
    // The first tag decides: en-US followed by zh-CN is false although Chinese is in the list.
    EXPECT_EQ(tavo_platform::language::prefers_chinese(got), c.chinese) << c.env.lang.value_or("-");
  }
  EXPECT_TRUE(tavo_platform::language::prefers_chinese({"zh-Hans-CN", "en-US"}));
  EXPECT_FALSE(tavo_platform::language::prefers_chinese({"en-US", "zh-Hans"}));
}

TEST(Language, ReadsTheProcessEnvironment) {
  ::setenv("LANGUAGE", "", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.GB18030", 1);
  EXPECT_EQ(tavo_platform::language::system_languages(), Langs{"zh-CN"});
  EXPECT_TRUE(tavo_platform::language::system_prefers_chinese());
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  // LC_MESSAGES outranks LANG, so ja_JP decides although LANG still holds zh_CN.
  EXPECT_FALSE(tavo_platform::language::system_prefers_chinese());
}
