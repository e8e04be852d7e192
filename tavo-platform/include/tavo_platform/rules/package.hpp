// Document packages: folders that the user sees as one document (Keynote, Pages, Numbers,
// RTF with attachments). Enumerators report such a folder as one entry with the total size of
// its contents and never descend into it.
#pragma once

#include "tavo_platform/path.hpp"

namespace tavo_platform::rules {

// True when the path's extension is valid UTF-8 and, lower-cased in ASCII, one of "key",
// "rtfd", "pages" or "numbers". Looks only at the name, never at the file system, so a plain
// file named Deck.key answers true as well; callers ask only about folders.
bool is_package_path(path::PathRef p);

}  // namespace tavo_platform::rules
