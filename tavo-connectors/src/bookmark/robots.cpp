// robots.txt parsing and matching.
//
// Wildcard pieces are found with Knuth-Morris-Pratt, so a pattern of thousands of '*' and pieces
// costs time proportional to the pattern plus the target instead of their product.
#include "tavo_connectors/bookmark/robots.hpp"

#include <algorithm>

#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark::fetch {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first occurrence of `needle` in `hay`, or npos; linear in both.
std::size_t kmp_find(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > hay.size()) return std::string_view::npos;
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_stars(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (true) {
    std::size_t star = s.find('*', i);
    if (star == std::string_view::npos) {
      pieces.push_back(s.substr(i));
      return pieces;
    }
    pieces.push_back(s.substr(i, star - i));
    i = star + 1;
  }
}

bool matches(std::string_view pattern, std::string_view target) {
  bool anchored = !pattern.empty() && pattern.back() == '$';
  if (anchored) pattern.remove_suffix(1);
  auto pieces = split_stars(pattern);
  if (!target.starts_with(pieces.front())) return false;
  std::string_view rest = target.substr(pieces.front().size());
  if (pieces.size() == 1) return !anchored || rest.empty();
  std::size_t middle_end = anchored ? pieces.size() - 1 : pieces.size();
  for (std::size_t i = 1; i < middle_end; ++i) {
    std::size_t at = kmp_find(rest, pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  return !anchored || rest.ends_with(pieces.back());
}

struct Group {
  std::vector<std::string> tokens;
  std::vector<Robots::Rule> rules;
};

}  // namespace

Robots Robots::parse(std::string_view text, std::string_view agent) {
  std::vector<Group> groups;
  bool last_was_agent = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line.substr(0, line.find('#')));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = tavo_platform::utf8::ascii_lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "user-agent") {
      if (!last_was_agent) groups.emplace_back();
      groups.back().tokens.push_back(tavo_platform::utf8::ascii_lower(value));
      last_was_agent = true;
      continue;
    }
    last_was_agent = false;
    if ((key == "allow" || key == "disallow") && !groups.empty() && !value.empty()) {
      groups.back().rules.emplace_back(key == "allow", std::string(value));
    }
  }
  std::string me = tavo_platform::utf8::ascii_lower(agent);
  auto gather = [&](auto applies) {
    std::vector<Rule> rules;
    for (const Group& g : groups) {
      if (std::any_of(g.tokens.begin(), g.tokens.end(), applies)) {
        rules.insert(rules.end(), g.rules.begin(), g.rules.end());
      }
    }
    return rules;
  };
  auto own = gather([&](const std::string& t) { return t != "*" && me.find(t) != std::string::npos; });
  if (!own.empty()) return Robots(std::move(own));
  return Robots(gather([](const std::string& t) { return t == "*"; }));
}

Robots Robots::disallow_all() {
  return Robots({{false, "/"}});
}

bool Robots::allowed(std::string_view target) const {
  const Rule* best = nullptr;
  for (const Rule& rule : rules_) {
    if (!matches(rule.second, target)) continue;
    if (!best || rule.second.size() > best->second.size() ||
        (rule.second.size() == best->second.size() && rule.first && !best->first)) {
      best = &rule;
    }
  }
  return !best || best->first;
}

}  // namespace tavo_connectors::bookmark::fetch
