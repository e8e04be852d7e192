// Environment changes for one test, undone when it ends. Clears every TAVO_* variable first, so a
// developer's own settings never leak into a test.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

extern char** environ;

namespace tavo_daemon_test {

class EnvGuard {
 public:
  EnvGuard() {
    std::map<std::string, std::string> tavo;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (kv.rfind("TAVO_", 0) == 0 && eq != std::string::npos) tavo[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : tavo) unset(k);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavo_daemon_test
