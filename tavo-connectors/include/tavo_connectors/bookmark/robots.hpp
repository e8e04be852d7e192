// robots.txt rules as they apply to this program's page fetcher on one origin. Pure functions of
// their input: no I/O, no clock, no shared state. Matching is linear in the pattern and the
// target whatever the wildcards.
//
// This header avoids <expected>: the fuzz build's clang cannot include it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo_connectors::bookmark::fetch {

class Robots {
 public:
  // (allow, pattern) in the order collected; patterns as written (case and percent-encoding kept).
  using Rule = std::pair<bool, std::string>;

  Robots() = default;
  explicit Robots(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // The rules of the groups whose user-agent token is contained in `agent` (ASCII case ignored;
  // "*" excluded), or, when no such group has a rule, those of the "*" groups. Lines without ':'
  // are passed over without ending a group; rules before the first user-agent line and rules
  // with an empty value are dropped.
  static Robots parse(std::string_view text, std::string_view agent);
  // The single rule Disallow "/".
  static Robots disallow_all();

  // Whether `target` (the URL's path, plus '?' and the query when it has one) may be fetched: the
  // longest matching pattern decides ('*' any run, a final '$' anchors), Allow winning a tie;
  // no matching rule allows.
  bool allowed(std::string_view target) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

}  // namespace tavo_connectors::bookmark::fetch
