// Fetching a catalogue model's files: each file is streamed into "{name}.part" in the model's
// folder, resumed from its current size with a Range request when the server honours it,
// checked against the catalogue's SHA-256, and moved into place only when it matches. The final
// check (verify_files) writes ".verified".
//
// Safety rules beyond the plain protocol:
//   - HTTPS only, redirects included; plain http is accepted for the first request alone when
//     its host is a loopback address (127.0.0.0/8, [::1], localhost): a mirror on this machine
//     cannot be tampered with on the network, and the digest is checked anyway;
//   - a transfer slower than `stall_bytes_per_second` for `stall_seconds` is abandoned, so a
//     server that stops sending cannot hold the download for ever;
//   - a set stop flag ends the transfer within about a second (the service is shutting down);
//   - a partial file never grows beyond what the catalogue says the model's files add up to
//     (plus `size_margin`): a server that sends endless bytes cannot fill the disk;
//   - the models folder and the model's folder are owner-only (0700).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tavo_models/catalogue.hpp"
#include "tavo_models/error.hpp"

namespace tavo_models::download {

// (done, total) bytes; called on the downloading thread, must be cheap and must not fail.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Options {
  std::uint64_t stall_bytes_per_second = 1024;
  unsigned stall_seconds = 60;
  // From sending a request to receiving the response head.
  unsigned head_timeout_seconds = 60;
  unsigned connect_timeout_seconds = 20;
  std::uint64_t size_margin = 1 << 20;
  const std::atomic<bool>* stop = nullptr;
};

// Downloads every file of `spec` into models_folder/spec.dir. With a base location every file
// is fetched from base + "/" + name (trailing slashes of the base dropped), else from its
// catalogue URL. Errors: Network ("下载 {url} 失败：…" before the body, "下载 {url} 中断：…" during
// it), ChecksumMismatch (the partial file is deleted), Other for the disk ("写入 {path}：…",
// "创建模型目录：…", "读取下载的文件：…", "保存模型文件：…"), or the final check's error.
std::expected<void, ModelError> download_model_from(const ModelSpec& spec,
                                                    const std::filesystem::path& models_folder,
                                                    const std::optional<std::string>& base,
                                                    const Progress& progress, const Options& options = {});

}  // namespace tavo_models::download
