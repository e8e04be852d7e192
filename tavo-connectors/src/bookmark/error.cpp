/*
 * Gives errors and browsers their text form: messages for the three kinds of BookmarkError, and
 * short names for browsers.
 */
#include "tavo_connectors/bookmark/error.hpp"

#include <fmt/format.h>

#include "tavo_connectors/bookmark/bookmark.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark {

std::string BookmarkError::message() const {
  // std::visit requires an overload for each alternative of v_, so a new kind of error does not
  // compile until it is handled here.
  struct Visitor {
    std::string operator()(const Parse& e) const { return fmt::format("解析失败：{}", e.message); }
    std::string operator()(const File& e) const {
      return fmt::format("{}：{}", tavo_platform::utf8::to_lossy(e.path.native()), e.message);
    }
    std::string operator()(const Store& e) const { return fmt::format("存储：{}", e.error.message()); }
  };
  return std::visit(Visitor{}, v_);
}

BookmarkError file_error(const std::filesystem::path& path, const std::error_code& error) {
  // Keeps only the message text; the numeric code is not carried along.
  return BookmarkError::File{path, error.message()};
}

std::string_view browser_name(Browser b) {
  switch (b) {
    case Browser::Chrome:
      return "chrome";
    case Browser::Edge:
      return "edge";
    case Browser::Safari:
      return "safari";
  }
  return "chrome";
}

}  // namespace tavo_connectors::bookmark
