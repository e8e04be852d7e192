// Magic-byte sniffing with libmagic, behind a whitelist: only MIME types of the categories below
// count as recognised. libmagic always answers something ("text/plain", "application/octet-
// stream", guesses about scripts), and those answers must not refuse a file the extension table
// or the text test would take. Its text, encoding, compression, CDF, ELF-detail, JSON and CSV
// checks are off: the routing needs none of them, they cost time on every text file, and the CDF
// and ELF readers are the parsers of libmagic with the longest bug history.
//
// Heads of clean text (well-formed UTF-8 without control bytes other than tab, line feed, form
// feed and carriage return) are answered "not recognised" without asking libmagic: every binary
// format of the whitelisted categories has a control byte, a zero or a byte that is not UTF-8 in
// its first bytes, and libmagic costs about 0.3 ms per call whatever the head's size, which
// would dominate the extraction of small text files. Text-based types libmagic would name (SVG,
// PostScript fonts) are thereby left to the extension table and the text test.
//
// magic_t handles are not thread-safe and loading the database costs milliseconds, so loaded
// handles are kept in a small pool and lent out one per call.
#include <magic.h>

#include <array>
#include <mutex>
#include <vector>

#include "extract/log.hpp"
#include "tavo_core/extract/route.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract {
namespace {

struct CategoryRule {
  std::string_view mime;  // exact, or a prefix when it ends with '/' or '-'
  SniffCategory category;
};

constexpr std::array kWhitelist = {
    CategoryRule{"image/", SniffCategory::Image},
    CategoryRule{"audio/", SniffCategory::Audio},
    CategoryRule{"video/", SniffCategory::Video},
    CategoryRule{"font/", SniffCategory::Font},
    CategoryRule{"application/font-", SniffCategory::Font},
    CategoryRule{"application/x-font-", SniffCategory::Font},
    CategoryRule{"application/vnd.ms-fontobject", SniffCategory::Font},
    CategoryRule{"application/vnd.ms-opentype", SniffCategory::Font},
    CategoryRule{"application/gzip", SniffCategory::Archive},
    CategoryRule{"application/x-gzip", SniffCategory::Archive},
    CategoryRule{"application/x-bzip2", SniffCategory::Archive},
    CategoryRule{"application/x-xz", SniffCategory::Archive},
    CategoryRule{"application/x-lzma", SniffCategory::Archive},
    CategoryRule{"application/x-lzip", SniffCategory::Archive},
    CategoryRule{"application/x-lz4", SniffCategory::Archive},
    CategoryRule{"application/zstd", SniffCategory::Archive},
    CategoryRule{"application/x-compress", SniffCategory::Archive},
    CategoryRule{"application/x-7z-compressed", SniffCategory::Archive},
    CategoryRule{"application/x-rar", SniffCategory::Archive},
    CategoryRule{"application/vnd.rar", SniffCategory::Archive},
    CategoryRule{"application/x-tar", SniffCategory::Archive},
    CategoryRule{"application/x-cpio", SniffCategory::Archive},
    CategoryRule{"application/x-archive", SniffCategory::Archive},
    CategoryRule{"application/x-xar", SniffCategory::Archive},
    CategoryRule{"application/vnd.ms-cab-compressed", SniffCategory::Archive},
    CategoryRule{"application/x-iso9660-image", SniffCategory::Archive},
    CategoryRule{"application/x-apple-diskimage", SniffCategory::Archive},
    CategoryRule{"application/x-executable", SniffCategory::Application},
    CategoryRule{"application/x-pie-executable", SniffCategory::Application},
    CategoryRule{"application/x-sharedlib", SniffCategory::Application},
    CategoryRule{"application/x-object", SniffCategory::Application},
    CategoryRule{"application/x-coredump", SniffCategory::Application},
    CategoryRule{"application/x-dosexec", SniffCategory::Application},
    CategoryRule{"application/x-mach-binary", SniffCategory::Application},
    CategoryRule{"application/x-msi", SniffCategory::Application},
    CategoryRule{"application/x-ms-installer", SniffCategory::Application},
    CategoryRule{"application/vnd.debian.binary-package", SniffCategory::Application},
    CategoryRule{"application/x-rpm", SniffCategory::Application},
    CategoryRule{"application/x-java-applet", SniffCategory::Application},
    CategoryRule{"application/x-ole-storage", SniffCategory::Document},
    CategoryRule{"application/msword", SniffCategory::Document},
    CategoryRule{"application/vnd.ms-excel", SniffCategory::Document},
    CategoryRule{"application/vnd.ms-powerpoint", SniffCategory::Document},
    CategoryRule{"application/vnd.ms-office", SniffCategory::Document},
    CategoryRule{"application/CDFV2", SniffCategory::Document},
};

std::optional<SniffCategory> categorise(std::string_view mime) {
  for (const CategoryRule& r : kWhitelist) {
    const bool prefix = r.mime.ends_with('/') || r.mime.ends_with('-');
    if (prefix ? mime.starts_with(r.mime) : mime == r.mime) return r.category;
  }
  return std::nullopt;
}

constexpr int kFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_ENCODING |
                       MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_TOKENS | MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_ELF |
                       MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV;

class MagicPool {
 public:
  ~MagicPool() {
    for (magic_t m : idle_) magic_close(m);
  }
  magic_t take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        magic_t m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    magic_t m = magic_open(kFlags);
    if (m && magic_load(m, nullptr) != 0) {
      log::warn("tavo_core::extract", "文件类型库加载失败", {{"err", magic_error(m) ? magic_error(m) : ""}});
      magic_close(m);
      m = nullptr;
    }
    return m;
  }
  void give_back(magic_t m) {
    std::lock_guard lock(mu_);
    idle_.push_back(m);
  }

 private:
  std::mutex mu_;
  std::vector<magic_t> idle_;
};

MagicPool& pool() {
  static MagicPool p;
  return p;
}

bool clean_text(std::string_view head) {
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  // A head cut at its size limit may end inside a character; that tail does not count.
  std::size_t end = head.size();
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) end = head.size() - back;
    break;
  }
  return tavo_platform::utf8::is_valid(head.substr(0, end));
}

}  // namespace

std::optional<Sniffed> sniff(std::string_view head) {
  if (head.empty() || clean_text(head)) return std::nullopt;
  magic_t m = pool().take();
  if (!m) return std::nullopt;
  const char* answer = magic_buffer(m, head.data(), head.size());
  std::optional<Sniffed> out;
  if (answer) {
    if (const auto category = categorise(answer)) out = Sniffed{answer, *category};
  }
  pool().give_back(m);
  return out;
}

}  // namespace tavo_core::extract
