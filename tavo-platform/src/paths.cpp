/*
 * Works out the per-user data folder from the environment, without creating it or checking that it
 * exists; an empty variable counts as unset.
 */
#include "tavo_platform/paths.hpp"

#include <cstdlib>
#include <string_view>

namespace tavo_platform {

namespace {

constexpr std::string_view kFolderName = "Sorvanta";

std::optional<std::string_view> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> data_folder() {
  if (auto xdg = non_empty_env("XDG_DATA_HOME")) {
    std::filesystem::path base(*xdg);
    // A relative XDG_DATA_HOME is ignored and HOME decides, so the result does not hang on the
    // working directory.
    if (base.is_absolute()) return base / kFolderName;
  }
  if (auto home = non_empty_env("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / kFolderName;
  }
  return std::nullopt;
}

}  // namespace tavo_platform
