// The built web interface, compiled into the executable: one entry per file of the page's build
// output, each stored zstd-compressed. The desktop shell serves these through its "app" scheme;
// nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo_web {

struct Asset {
  std::string_view path;                // "/index.html", "/assets/index-….js": always leading "/"
  std::string_view mime;                // "text/html; charset=utf-8", "image/png", …
  std::span<const unsigned char> zstd;  // one zstd frame holding the whole file
  std::size_t size;                     // size of the file once decompressed
};

// Every embedded file, sorted by path.
std::span<const Asset> all_assets();

// The asset served at an address path. "/" and "" name "/index.html"; a query or fragment is
// ignored. Returns nullptr when there is no such file.
const Asset* find_asset(std::string_view path);

// The file's bytes; nullopt only if the embedded frame is damaged (never for a sound build).
std::optional<std::string> decompress(const Asset& asset);

}  // namespace tavo_web
