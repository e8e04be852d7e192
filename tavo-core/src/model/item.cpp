/*
 * Turns a platform file record into item metadata. The path yields the URI, the kind and the MIME
 * type; size, inode and times are copied across.
 */
#include "tavo_core/model/item.hpp"

#include "tavo_core/model/kind.hpp"
#include "tavo_core/model/uri.hpp"

namespace tavo_core::model {

ItemMeta ItemMeta::from_file(const tavo_platform::FileMeta& file) {
  using tavo_platform::EntryKind;
  const std::string& path = file.path.native();
  // The entry kind wins over the extension: a directory called notes.md becomes a folder, not md.
  std::string_view kind_word = file.kind == EntryKind::Dir ? kind::kFolder : kind::kind_for_path(path);
  auto mime = kind::mime_for_kind(kind_word, path);

  ItemMeta meta;
  meta.uri = file_uri(path);
  meta.title = file.file_name_lossy();
  meta.kind = std::string(kind_word);
  if (mime) meta.mime = std::string(*mime);
  meta.size = file.size;
  meta.inode = file.inode;
  meta.created_at = file.created;
  meta.modified_at = file.modified;
  meta.accessed_at = file.accessed;
  if (file.kind != EntryKind::File) meta.extra["name_only"] = true;
  return meta;
}

}  // namespace tavo_core::model
