// The non-template parts of synchronisation: building items, change detection, the file's stamp
// and reading the file.
#include "tavo_connectors/bookmark/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tavo_connectors/bookmark/address.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark {

using tavo_core::model::Item;
using tavo_core::model::ItemMeta;

namespace {

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && tavo_platform::utf8::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

}  // namespace

std::vector<ItemMeta> to_metas(const BookmarkFile& file, std::vector<Bookmark> bookmarks,
                               std::int64_t fallback_time) {
  struct Entry {
    std::string title;
    std::vector<std::vector<std::string>> folders;
    std::optional<std::int64_t> date;
  };
  std::map<std::string, Entry> by_address;
  for (Bookmark& b : bookmarks) {
    if (!starts_with_ascii_ci(b.url, "http://") && !starts_with_ascii_ci(b.url, "https://")) continue;
    auto [it, fresh] = by_address.try_emplace(std::move(b.url));
    Entry& e = it->second;
    if (fresh) e.title = std::move(b.title);
    if (std::find(e.folders.begin(), e.folders.end(), b.folder) == e.folders.end()) {
      e.folders.push_back(std::move(b.folder));
    }
    if (b.date_added && (!e.date || *b.date_added < *e.date)) e.date = b.date_added;
  }
  std::vector<ItemMeta> metas;
  metas.reserve(by_address.size());
  for (auto& [address, e] : by_address) {
    ItemMeta m;
    m.uri = address;
    m.title = std::move(e.title);
    m.kind = "bookmark";
    m.created_at = e.date;
    m.modified_at = e.date.value_or(fallback_time);
    m.extra = nlohmann::json::object();
    m.extra["browser"] = std::string(browser_name(file.browser));
    m.extra["folders"] = e.folders;
    m.extra["host"] = host_of(address);
    m.extra["profile"] = file.label;
    metas.push_back(std::move(m));
  }
  return metas;
}

bool differs(const Item& item, const ItemMeta& meta) {
  if (item.title != meta.title || item.created_at != meta.created_at ||
      item.modified_at != meta.modified_at) {
    return true;
  }
  nlohmann::json stored = item.extra;
  if (stored.is_object()) stored.erase("link");
  return stored != meta.extra;
}

namespace detail {

std::string root_text(const BookmarkFile& file) {
  return tavo_platform::utf8::to_lossy(file.path.native());
}

std::expected<FileStamp, BookmarkError> stamp_of(const BookmarkFile& file) {
  struct stat st;
  if (::stat(file.path.c_str(), &st) != 0) return std::unexpected(file_error(file.path, last_error()));
  if (st.st_mtim.tv_sec < 0) return FileStamp{"0", 0};
  __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(ns % 10));
    ns /= 10;
  } while (ns > 0);
  return FileStamp{std::string(p, buf + sizeof buf), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

std::expected<std::string, BookmarkError> read_bookmark_file(const BookmarkFile& file) {
  // Opened without blocking, so a FIFO at the path cannot hang the bookmark thread; the type is
  // checked on the open descriptor, so a swap of the path after the check changes nothing.
  int fd = ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(file_error(file.path, last_error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(file_error(file.path, last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(BookmarkError::File{file.path, "不是普通文件"});
  const std::string too_large = "文件超过 " + std::to_string(kMaxBookmarkFileBytes >> 20) + " MiB";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBookmarkFileBytes) {
    return std::unexpected(BookmarkError::File{file.path, too_large});
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > kMaxBookmarkFileBytes) return std::unexpected(BookmarkError::File{file.path, too_large});
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxBookmarkFileBytes + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(file.path, last_error()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxBookmarkFileBytes) return std::unexpected(BookmarkError::File{file.path, too_large});
  bytes.resize(used);
  return bytes;
}

}  // namespace detail

}  // namespace tavo_connectors::bookmark
