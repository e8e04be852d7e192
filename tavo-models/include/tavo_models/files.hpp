// Model files on disk: where they live and the check that they are the catalogue's files.
//
// The check runs before every load and after every download. Its result is cached in the model
// folder's ".verified" record, one line per verified file ("{name} {size} {mtime_ns} {sha256}"),
// so the large files are hashed again only when their size or modification time changes, the
// catalogue's digest changes, or the record is missing or damaged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavo_models/catalogue.hpp"
#include "tavo_models/error.hpp"

namespace tavo_models::files {

// The catalogue entry whose id is exactly `id` ("bge-m3@v1"); none for anything else, the
// configuration names ("bge-m3") included.
std::optional<ModelSpec> model_by_id(std::string_view id);

// TAVO_MODELS_DIR when it is set (unchanged), else "models" inside the data folder
// (tavo_platform::data_folder()); none when neither can be named.
std::optional<std::filesystem::path> default_models_dir();

// Checks every file of `spec` in `model_folder` (the models folder joined with spec.dir):
//   a file missing or its metadata unreadable -> Unavailable "{path}：{system error}"
//   a file unreadable while hashing           -> Unavailable "{system error}"
//   a digest that differs                     -> ChecksumMismatch "{name}：期望 {}，实际 {}"
// On success ".verified" is rewritten when it changed (a write failure is ignored); a failed check
// leaves it as it was.
std::expected<void, ModelError> verify_files(const std::filesystem::path& model_folder,
                                             const ModelSpec& spec);

// The file's SHA-256 as 64 lower-case hex digits, streamed through one 1 MiB buffer.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// Creates `folder` (and missing parents) and makes it owner-only (0700), so that no other local
// user can replace a verified model file inside it. An existing folder is tightened to 0700.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

}  // namespace tavo_models::files
