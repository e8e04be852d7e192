// robots.txt: the first line of the input is the target, the rest the file.
#include <cstdint>
#include <string>

#include "tavo_connectors/bookmark/robots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view target = input.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto robots = tavo_connectors::bookmark::fetch::Robots::parse(text, "sorvanta");
  (void)robots.allowed(target);
  return 0;
}
