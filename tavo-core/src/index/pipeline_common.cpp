// The non-template helpers of the pipeline: file keys, BLAKE3 of files and of provided content.
#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "tavo_core/index/pipeline.hpp"
#include "tavo_core/model/uri.hpp"

namespace tavo_core::index::pipeline {

std::string_view outcome_name(StepOutcome o) {
  switch (o) {
    case StepOutcome::Idle:
      return "idle";
    case StepOutcome::Done:
      return "done";
    case StepOutcome::Skipped:
      return "skipped";
    case StepOutcome::Retry:
      return "retry";
    case StepOutcome::Failed:
      return "failed";
    case StepOutcome::Held:
      return "held";
    case StepOutcome::Deferred:
      return "deferred";
  }
  return "?";
}

std::optional<StatKey> stat_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  StatKey k;
  k.size = static_cast<std::uint64_t>(st.st_size);
  k.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return k;
}

std::expected<model::Hash, std::error_code> hash_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // A buffer large enough for BLAKE3's wide SIMD paths to pay off, small enough for a stack.
  std::array<std::uint8_t, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  model::Hash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
  return h;
}

model::Hash provided_hash(std::string_view mime, std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, mime.data(), mime.size());
  const std::uint8_t zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, text.data(), text.size());
  model::Hash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), h.bytes.size());
  return h;
}

std::string dir_prefix(const std::filesystem::path& folder) {
  std::string uri = model::file_uri(folder.native());
  if (uri.empty() || uri.back() != '/') uri.push_back('/');
  return uri;
}

}  // namespace tavo_core::index::pipeline
