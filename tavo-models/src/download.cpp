// One libcurl easy handle serves all requests of a download. The partial file is opened when the
// first body byte arrives (or after an empty body), because only then is the final status known:
// 206 appends to what is there, anything else starts the file over.
#include "tavo_models/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "tavo_models/files.hpp"

namespace tavo_models::download {

namespace fs = std::filesystem;

namespace {

// A long, because curl_easy_setopt is variadic and reads this option's argument as a long.
constexpr long kPiece = 256 * 1024;

std::string sys_error(int err) {
  return std::strerror(err);
}

// A missing or unreadable file counts as 0 bytes, which the caller takes as nothing to resume.
std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Plain http is allowed only for a first URL whose host is a loopback address.
bool is_loopback_http(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    // Comparing the parsed host keeps a port or user part of the URL out of the test. A host name
    // such as "127.a" passes the prefix test but is turned down below, since it holds more than
    // digits and dots.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string h = host;
      ok = std::string(scheme) == "http" && (h == "localhost" || h == "[::1]" || h.starts_with("127."));
      if (ok && h.starts_with("127.")) ok = h.find_first_not_of("0123456789.") == std::string::npos;
    }
    // Both pointers may still be null here when a lookup failed; curl_free ignores null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

// The scheme is matched in either letter case. The length test comes first so that the comparison
// cannot run past the end of a short URL.
bool is_https(const std::string& url) {
  return url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The state of one file's request, passed to the three static callbacks as their user pointer. A
// callback can only tell curl to give up, so it first stores why in `reason`, and the caller turns
// that into the error text after curl_easy_perform returns.
struct Transfer {
  const Options* options = nullptr;
  const Progress* progress = nullptr;
  CURL* curl = nullptr;
  fs::path part;
  std::uint64_t sum = 0, total = 0;  // bytes of earlier files in place; the catalogue total
  std::uint64_t have = 0;            // the partial file's size before this request
  std::uint64_t cap = 0;             // most bytes the partial file may hold
  int fd = -1;
  bool resuming = false;
  std::uint64_t file_bytes = 0;  // bytes of this file on disk so far
  bool body_started = false;
  bool headers_done = false;
  std::chrono::steady_clock::time_point sent;
  // Why the transfer was ended by us, when it was.
  enum class Reason { None, Stop, HeadTimeout, WriteError, TooLarge } reason = Reason::None;
  int write_errno = 0;

  // Clamped, because the size margin and files larger than the catalogue says can push the count
  // past the total.
  void report(std::uint64_t done) const { (*progress)(std::min(done, total), total); }

  bool open_part() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // With 1000 bytes on disk, a 206 appends and counting starts at 1000; a 200 means the server
    // sends the whole file, so the old bytes are cut off and counting starts at 0.
    resuming = have > 0 && status == 206;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resuming ? O_APPEND : O_TRUNC);
    fd = ::open(part.c_str(), flags, 0600);
    if (fd < 0) {
      reason = Reason::WriteError;
      write_errno = errno;
      return false;
    }
    file_bytes = resuming ? have : 0;
    report(sum + file_bytes);
    return true;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    const size_t len = size * n;
    self.body_started = true;
    // Returning fewer bytes than were offered makes curl end the transfer with a write error.
    if (self.fd < 0 && !self.open_part()) return 0;
    // Tested before writing, so the partial file never grows past the cap, whatever length the
    // server announced.
    if (self.file_bytes + len > self.cap) {
      self.reason = Reason::TooLarge;
      return 0;
    }
    // write() may take only part of the data or be interrupted by a signal, so it is repeated
    // until the whole piece is stored.
    for (size_t off = 0; off < len;) {
      const ssize_t w = ::write(self.fd, data + off, len - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        self.reason = Reason::WriteError;
        self.write_errno = errno;
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    self.file_bytes += len;
    self.report(self.sum + self.file_bytes);
    return len;
  }

  static size_t on_header(char*, size_t size, size_t n, void* self_ptr) {
    static_cast<Transfer*>(self_ptr)->headers_done = true;  // a response has begun to arrive
    return size * n;
  }

  // curl calls this regularly even while no data moves, which lets a stop request or a silent
  // server end the wait. A non-zero result aborts the transfer.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    if (self.options->stop && self.options->stop->load()) {
      self.reason = Reason::Stop;
      return 1;
    }
    // The time counts from just before curl_easy_perform, so connecting is included. The first
    // header line of any response, a redirect included, switches this limit off.
    if (!self.headers_done && std::chrono::steady_clock::now() - self.sent >
                                  std::chrono::seconds(self.options->head_timeout_seconds)) {
      self.reason = Reason::HeadTimeout;
      return 1;
    }
    return 0;
  }
};

// Shared by all downloads in the process, so that threads starting at once initialise curl a
// single time.
std::once_flag g_curl_init;

}  // namespace

// Takes the files in catalogue order and stops at the first failure. Files already renamed into
// place stay and are recognised by their digest on the next call. A partial file survives a stop
// or a broken connection, so that call can resume it.
std::expected<void, ModelError> download_model_from(const ModelSpec& spec, const fs::path& models_folder,
                                                    const std::optional<std::string>& base,
                                                    const Progress& progress, const Options& options) {
  const fs::path folder = models_folder / spec.dir;
  // Both levels are handled by name, so the models folder is made owner-only as well as the
  // model's own folder.
  for (const fs::path& p : {models_folder, folder}) {
    if (auto made = files::make_private_folder(p); !made) {
      return std::unexpected(ModelError::other("创建模型目录：" + made.error().message()));
    }
  }
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(ModelError::other("无法初始化 HTTP 客户端"));

  const std::uint64_t total = spec.total_bytes;
  progress(0, total);
  std::uint64_t sum = 0;
  std::string trimmed_base;
  // Trailing slashes are dropped because one is added before the file name: "base//" and "base"
  // give the same URL.
  if (base) {
    trimmed_base = *base;
    while (!trimmed_base.empty() && trimmed_base.back() == '/') trimmed_base.pop_back();
  }

  for (const ModelFile& f : spec.files) {
    const fs::path final_path = folder / f.name;
    // A file already in place with the right digest is not fetched again; its real size counts as
    // progress.
    if (auto digest = files::sha256_file(final_path); digest && *digest == f.sha256) {
      sum += size_or_zero(final_path);
      progress(std::min(sum, total), total);
      continue;
    }
    const std::string url = base ? trimmed_base + "/" + f.name : f.url;
    const bool loopback_http = is_loopback_http(url);
    if (!is_https(url) && !loopback_http) {
      return std::unexpected(ModelError::network(fmt::format("下载 {} 失败：只允许 HTTPS 地址", url)));
    }

    Transfer t;
    t.options = &options;
    t.progress = &progress;
    t.curl = curl.get();
    t.part = folder / (f.name + ".part");
    t.sum = sum;
    t.total = total;
    // The test keeps the unsigned subtraction from wrapping: with a total of 100 and 120 bytes
    // already in place, the remainder is 0 and only the margin is left.
    t.cap = (total > sum ? total - sum : 0) + options.size_margin;
    t.have = size_or_zero(t.part);
    if (t.have > t.cap) {  // cannot be a piece of the real file: start over
      std::error_code ec;
      fs::remove(t.part, ec);
      t.have = 0;
    }

    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // The handle is reused for each file, so the options of the previous request are cleared
    // first; open connections are kept.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Sorvanta/1.0.2");
    // Keeps curl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback_http ? "http,https" : "https");
    // Even a download that starts on loopback http can be redirected only to https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Turns a status of 400 or above into an error, so an error page is never written into the
    // partial file. The 416 case below relies on it.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout_seconds));
    // A transfer slower than this for stall_seconds ends with CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.stall_bytes_per_second));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_seconds));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kPiece);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Without this, curl would not call on_progress, and neither stop nor the head timeout would
    // work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // With 4096 bytes on disk the range is "4096-", from the first missing byte to the end.
    const std::string range = fmt::format("{}-", t.have);
    if (t.have > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

    t.sent = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const auto close_part = [&] {
      if (t.fd >= 0) ::close(t.fd);
      t.fd = -1;
    };

    // A complete partial file answered with 416 (nothing left to send) is checked like any other.
    const bool complete_already = rc == CURLE_HTTP_RETURNED_ERROR && status == 416 && t.have > 0;
    if (rc != CURLE_OK && !complete_already) {
      close_part();
      const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // Our own reason goes first, because curl's code would say only that a callback failed.
      switch (t.reason) {
        case Transfer::Reason::WriteError:
          return std::unexpected(
              ModelError::other(fmt::format("写入 {}：{}", t.part.string(), sys_error(t.write_errno))));
        case Transfer::Reason::TooLarge: {
          std::error_code ec;
          // Removed so that the next attempt does not resume from data that is already too long.
          fs::remove(t.part, ec);
          return std::unexpected(ModelError::network(
              fmt::format("下载 {} 中断：服务器发送的数据超过模型的大小 {} 字节", url, total)));
        }
        case Transfer::Reason::Stop:
          return std::unexpected(ModelError::network(fmt::format("下载 {} 中断：服务正在退出", url)));
        case Transfer::Reason::HeadTimeout:
          return std::unexpected(ModelError::network(
              fmt::format("下载 {} 失败：{} 秒内没有收到响应", url, options.head_timeout_seconds)));
        case Transfer::Reason::None:
          break;
      }
      // A connection timeout has the same curl code; only a body that had begun makes it a stall.
      if (rc == CURLE_OPERATION_TIMEDOUT && t.body_started) {
        return std::unexpected(ModelError::network(fmt::format("下载 {} 中断：传输停滞（{}）", url, why)));
      }
      if (t.body_started)
        return std::unexpected(ModelError::network(fmt::format("下载 {} 中断：{}", url, why)));
      return std::unexpected(ModelError::network(fmt::format("下载 {} 失败：{}", url, why)));
    }
    if (!complete_already && t.fd < 0 && !t.open_part()) {  // an empty body
      return std::unexpected(
          ModelError::other(fmt::format("写入 {}：{}", t.part.string(), sys_error(t.write_errno))));
    }
    // After a 416 no file was opened, so there is nothing to flush. Otherwise the data must reach
    // the disk before the rename gives it the final name.
    if (t.fd >= 0) {
      if (::fsync(t.fd) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        close_part();
        return std::unexpected(
            ModelError::other(fmt::format("写入 {}：{}", t.part.string(), sys_error(err))));
      }
      close_part();
    }

    // The whole file is hashed, not just the new bytes, so a piece left by an earlier call is
    // checked too.
    auto digest = files::sha256_file(t.part);
    if (!digest) return std::unexpected(ModelError::other("读取下载的文件：" + digest.error().message()));
    if (*digest != f.sha256) {
      std::error_code ec;
      // A kept file would be resumed next time and fail again; without it the next attempt starts
      // from zero.
      fs::remove(t.part, ec);
      return std::unexpected(
          ModelError::checksum(fmt::format("{}：期望 {}，实际 {}", f.name, f.sha256, *digest)));
    }
    std::error_code ec;
    // Both names are in one folder, so the rename replaces an old file in a single step, and the
    // final name only receives data whose digest matched.
    fs::rename(t.part, final_path, ec);
    if (ec) return std::unexpected(ModelError::other("保存模型文件：" + ec.message()));
    sum += size_or_zero(final_path);
    progress(std::min(sum, total), total);
  }
  progress(total, total);
  // Checks the set as a whole and writes the ".verified" record, which spares the next load from
  // hashing the large files again.
  return files::verify_files(folder, spec);
}

}  // namespace tavo_models::download
