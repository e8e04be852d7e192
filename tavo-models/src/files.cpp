/*
 * Finds model specifications and folders, and checks a model's files against their expected
 * SHA-256 digests. Hashing is the slow part, so verification keeps a ".verified" record beside the
 * files, with one line for each file's name, size, modification time and digest. A file whose
 * current line is already in that record is not hashed again. The record is only a cache: failing
 * to read or write it costs another hashing pass, not an error.
 */
#include "tavo_models/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tavo_platform/paths.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_models::files {

namespace fs = std::filesystem;

namespace {

// Call this before anything else that may set errno, such as close.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// A missing, unreadable or non-UTF-8 record comes back empty, which makes the caller hash each
// file.
std::string read_record(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = ss.str();
  if (!tavo_platform::utf8::is_valid(text)) return {};
  return text;
}

// Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. Times before 1970
// become 0, as a negative value would wrap in the unsigned result.
std::uint64_t mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// Replaces the record through a temporary file, so a crash never leaves half a record behind.
void write_record(const fs::path& folder, const std::string& text) {
  // The temporary file sits in the same folder so that the rename stays within one file system and
  // replaces the old record in one step.
  const fs::path tmp = folder / ".verified.tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(tmp, folder / ".verified", ec);
  if (ec) fs::remove(tmp, ec);
}

}  // namespace

std::optional<ModelSpec> model_by_id(std::string_view id) {
  for (const ModelSpec& spec : catalogue()) {
    if (spec.id == id) return spec;
  }
  return std::nullopt;
}

std::optional<fs::path> default_models_dir() {
  // The environment variable wins over the platform's data folder whenever it is set.
  if (const char* env = std::getenv("TAVO_MODELS_DIR")) return fs::path(env);
  if (auto data = tavo_platform::data_folder()) return *data / "models";
  return std::nullopt;
}

// Reads in 1 MiB blocks, so memory use does not grow with the model, and returns 64 lower-case hex
// digits.
std::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

// Stops at the first missing or mismatching file, and then leaves the old record as it was.
std::expected<void, ModelError> verify_files(const fs::path& folder, const ModelSpec& spec) {
  const std::string old_record = read_record(folder / ".verified");
  std::string record;
  for (const ModelFile& f : spec.files) {
    const fs::path path = folder / f.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(
          ModelError::unavailable(fmt::format("{}：{}", path.string(), std::strerror(errno))));
    }
    // The digest is part of the line, so a changed expectation in the specification forces a new
    // hash even when the file is untouched.
    const std::string line =
        fmt::format("{} {} {} {}\n", f.name, static_cast<std::uint64_t>(st.st_size), mtime_ns(st), f.sha256);
    if (old_record.find(line) == std::string::npos) {
      auto digest = sha256_file(path);
      if (!digest) return std::unexpected(ModelError::unavailable(digest.error().message()));
      // The comparison is exact text, so the specification must hold its digests in lower case.
      if (*digest != f.sha256) {
        return std::unexpected(
            ModelError::checksum(fmt::format("{}：期望 {}，实际 {}", f.name, f.sha256, *digest)));
      }
    }
    record += line;
  }
  if (record != old_record) write_record(folder, record);
  return {};
}

std::expected<void, std::error_code> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  // Sets the mode even if the folder already existed; parents created above keep their default
  // permissions.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace tavo_models::files
