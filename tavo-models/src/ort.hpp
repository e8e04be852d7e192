// ONNX Runtime through its C API, loaded with dlopen on first use. A missing or broken library is
// an error value, so the service runs on without meaning search instead of failing to start.
// The library stays loaded once opened (the runtime keeps process-wide state that must not be
// unloaded); the environment lives only while some model holds it, so an idle service keeps no
// runtime objects.
#pragma once

#include <onnxruntime_c_api.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavo_models::ort {

// The API table of the runtime library at `library` (default: libonnxruntime.so.1 where the
// run-time libraries are looked for). The error names the library and what went wrong.
std::expected<const OrtApi*, std::string> api(
    const std::optional<std::filesystem::path>& library = std::nullopt);

// The process's environment, shared by every loaded model; released with the last of them.
std::expected<std::shared_ptr<OrtEnv>, std::string> environment(const OrtApi* api);

// The runtime's message of a failed call (and releases the status); empty for success.
std::string take_error(const OrtApi* api, OrtStatus* status);

}  // namespace tavo_models::ort
