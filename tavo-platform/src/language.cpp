/*
 * Turns the process's locale variables into language tags, in order of preference. LocaleEnv takes
 * one snapshot of the environment, and languages_from works on that snapshot alone, so it gives
 * the same list for the same values. Entries of LANGUAGE come first, then at most one from the
 * LC_ALL, LC_MESSAGES, LANG group, with repeated tags dropped.
 */
#include "tavo_platform/language.hpp"

#include <algorithm>
#include <cstdlib>

namespace tavo_platform::language {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool non_empty(const std::optional<std::string>& v) {
  return v && !v->empty();
}

}  // namespace

LocaleEnv LocaleEnv::from_process() {
  return LocaleEnv{env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG")};
}

// "zh_CN.UTF-8" is cut to "zh_CN" and becomes "zh-CN"; "C.UTF-8" is cut to "C" and names no
// language. With neither '.' nor '@' the cut is npos and substr keeps the whole text.
std::optional<std::string> locale_to_tag(std::string_view locale) {
  const std::size_t cut = locale.find_first_of(".@");
  std::string_view base = locale.substr(0, cut);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string tag(base);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::vector<std::string> languages_from(const LocaleEnv& e) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view locale) {
    auto tag = locale_to_tag(locale);
    if (tag && std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(std::move(*tag));
  };
  if (e.language) {
    std::string_view list = *e.language;
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      add(list.substr(0, colon));
      // An empty item, as in "de::fr", gives no tag and the loop goes on.
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  // POSIX precedence: the first of these that is set and non-empty decides message texts.
  for (const auto* v : {&e.lc_all, &e.lc_messages, &e.lang}) {
    if (non_empty(*v)) {
      add(**v);
      break;
    }
  }
  return out;
}

// Only the first choice counts: {"en-US", "zh-CN"} answers false.
bool prefers_chinese(const std::vector<std::string>& languages) {
  return !languages.empty() && languages.front().size() >= 2 && languages.front().compare(0, 2, "zh") == 0;
}

std::vector<std::string> system_languages() {
  return languages_from(LocaleEnv::from_process());
}

bool system_prefers_chinese() {
  return prefers_chinese(system_languages());
}

}  // namespace tavo_platform::language
