// How the walk types one directory entry before any rule is applied.
#pragma once

#include <optional>

#include "tavo_platform/file_meta.hpp"

namespace tavo_platform::walk {

enum class EntryType { Dir, Regular, Other };

struct TypedEntry {
  EntryType type;
  // The status taken to find the type, kept so the walk does not ask twice.
  std::optional<FileStatus> status;
};

// The type the directory listing gives (`d_type`); where the file system leaves it unknown
// (DT_UNKNOWN), the type of the entry's status without following links. None when that status
// cannot be taken: an entry of unknown type is dropped.
std::optional<TypedEntry> type_entry(int dir_fd, const char* name, unsigned char d_type);

}  // namespace tavo_platform::walk
