// The user's preferred languages, as the locale environment names them.
//
// Linux has no system-wide ordered list of languages; the closest is gettext's: the LANGUAGE
// list, then the locale that decides message texts (LC_ALL, else LC_MESSAGES, else LANG).
// Locale names are turned into language tags ("zh_CN.UTF-8" → "zh-CN"); the portable "C" and
// "POSIX" locales name no language and are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_platform::language {

// The variables the list is made of; unset ones are none.
struct LocaleEnv {
  std::optional<std::string> language;     // LANGUAGE, a ":"-separated list
  std::optional<std::string> lc_all;       // LC_ALL
  std::optional<std::string> lc_messages;  // LC_MESSAGES
  std::optional<std::string> lang;         // LANG

  // The current process environment.
  static LocaleEnv from_process();
};

// A locale name as a language tag: codeset (".UTF-8") and modifier ("@euro") dropped, "_"
// turned into "-". None for an empty name and for "C" and "POSIX" (with or without codeset).
std::optional<std::string> locale_to_tag(std::string_view locale);

// The preferred languages in order, without repeats: each entry of LANGUAGE, then the
// message locale. Empty when nothing names a language.
std::vector<std::string> languages_from(const LocaleEnv& env);

// True when the first language begins with the bytes "zh"; false for an empty list.
bool prefers_chinese(const std::vector<std::string>& languages);

// languages_from and prefers_chinese over the process environment.
std::vector<std::string> system_languages();
bool system_prefers_chinese();

}  // namespace tavo_platform::language
