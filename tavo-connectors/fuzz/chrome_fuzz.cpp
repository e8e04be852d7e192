// Chrome's bookmark JSON: any bytes parse or fail with a message; bookmarks keep their address
// as title when they have no name and never nest deeper than the bound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bookmark/parse_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo_connectors::bookmark;
  std::vector<Bookmark> out;
  auto error = parse::chrome_into(std::string_view(reinterpret_cast<const char*>(data), size), out);
  if (error && error->empty()) std::abort();
  for (const auto& b : out) {
    if (b.title.empty() && !b.url.empty()) std::abort();
    if (b.folder.size() > kMaxFolderDepth) std::abort();
  }
  return 0;
}
