/*
 * Opens the ONNX Runtime library, hands out its API table and shares one environment among its
 * users. Tables are cached by path for the life of the process, while the environment is held only
 * weakly here. A single mutex covers both, so concurrent first calls do not open the library or
 * create the environment twice.
 */
#include "ort.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "tavo_platform/shared_library.hpp"

namespace tavo_models::ort {

namespace {

std::mutex g_mutex;
std::map<std::filesystem::path, const OrtApi*> g_apis;  // guarded by g_mutex
std::weak_ptr<OrtEnv> g_env;                            // guarded by g_mutex

}  // namespace

// Copies the message before releasing the status that owns it. Callers read an empty string as
// success, so a failure without text gets a fallback message.
std::string take_error(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return {};
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return message.empty() ? std::string("ONNX Runtime failed") : message;
}

std::expected<const OrtApi*, std::string> api(const std::optional<std::filesystem::path>& library) {
  std::lock_guard lock(g_mutex);
  std::filesystem::path path;
  if (library) {
    path = *library;
  } else {
    auto found = tavo_platform::locate_runtime_library("libonnxruntime.so.1");
    if (!found) return std::unexpected(std::string("libonnxruntime.so.1 not found"));
    path = *found;
  }
  // Only successful loads are cached, so a library that failed to open is tried again on the next
  // call.
  if (auto it = g_apis.find(path); it != g_apis.end()) return it->second;
  auto lib = tavo_platform::SharedLibrary::open(path);
  if (!lib) return std::unexpected(lib.error().message());
  auto get_base = lib->function<const OrtApiBase*()>("OrtGetApiBase");
  if (!get_base) return std::unexpected(get_base.error().message());
  const OrtApiBase* base = (*get_base)();
  const OrtApi* table = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (table == nullptr) {
    return std::unexpected(fmt::format("{}: ONNX Runtime {} lacks API version {}", path.string(),
                                       base ? base->GetVersionString() : "?", ORT_API_VERSION));
  }
  // The cached table points into the library, so it must stay loaded. This comes after the version
  // check, once the table is known to be usable.
  std::move(*lib).leak();
  g_apis.emplace(path, table);
  return table;
}

std::expected<std::shared_ptr<OrtEnv>, std::string> environment(const OrtApi* api) {
  std::lock_guard lock(g_mutex);
  // Reuses the environment while a caller still holds it; after the last one lets go, lock gives
  // null and a new one is created.
  if (auto env = g_env.lock()) return env;
  OrtEnv* raw = nullptr;
  if (auto e = take_error(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tavo_models", &raw)); !e.empty()) {
    return std::unexpected(e);
  }
  std::shared_ptr<OrtEnv> env(raw, [api](OrtEnv* p) { api->ReleaseEnv(p); });
  g_env = env;
  return env;
}

}  // namespace tavo_models::ort
