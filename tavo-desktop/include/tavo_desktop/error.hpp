// The error every desktop command answers the page with: a code the page branches on and a text
// for people. The service's own error records keep their code and message when they pass through.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavo_desktop {

struct CmdError {
  std::string code;     // lower snake case: "internal", "daemon_unavailable", …
  std::string message;  // Chinese where the shell writes it, else the failing component's text

  CmdError(std::string_view c, std::string m) : code(c), message(std::move(m)) {}
  static CmdError internal(std::string message) { return CmdError("internal", std::move(message)); }

  // {"code": …, "message": …}, in that order: the rejection value the page receives.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const CmdError&, const CmdError&) = default;
};

}  // namespace tavo_desktop
