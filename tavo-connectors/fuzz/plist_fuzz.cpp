// Safari's property list through libplist: any bytes parse or fail with a message.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bookmark/parse_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo_connectors::bookmark;
  std::vector<Bookmark> out;
  auto error = parse::safari_into(std::string_view(reinterpret_cast<const char*>(data), size), out);
  if (error && error->empty()) std::abort();
  for (const auto& b : out) {
    if (b.date_added && *b.date_added < 0) std::abort();
  }
  return 0;
}
