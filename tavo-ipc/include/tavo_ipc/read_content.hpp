// What a "read" answer found of an item: `ReadContent`, a second tagged union, tagged by "level"
// instead of "type"; unlike the message unions its tag may also be given as the kind's index
// 0..5. Its kinds are in content/kinds.hpp; "next_page" of `content::Full` is written as null on
// the last page.
#pragma once

#include <variant>

#include "tavo_ipc/content/kinds.hpp"

namespace tavo_ipc {

// What was read of an item, by kind; the order is the kinds' index order.
using ReadContentKinds = std::variant<content::Outline, content::Section, content::Full, content::Restricted,
                                      content::MetadataOnly, content::Listing>;

struct ReadContent : ReadContentKinds {
  using Kinds = ReadContentKinds;
  using Kinds::Kinds;
  using Kinds::operator=;
  ReadContent() = default;
  friend bool operator==(const ReadContent&, const ReadContent&) = default;
};

}  // namespace tavo_ipc
