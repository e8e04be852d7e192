// The indexed item and the level-0 metadata it is written from.
//
// Index levels: 0 = metadata only (found by file name), 1 = text extracted (full-text search),
// 2 = chunks embedded (search by meaning). The schema admits 0 to 3. A level moves up one step
// at a time; going back is an explicit reset to 0.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tavo_core/model/hash.hpp"
#include "tavo_core/model/item_state.hpp"
#include "tavo_platform/file_meta.hpp"

namespace tavo_core::model {

// One indexed thing (a file, a folder or a bookmark): one row of table `item`. The fields follow
// the order of the item columns, which every item query reads in exactly this order.
struct Item {
  std::int64_t id = 0;         // assigned by the database
  std::int64_t source_id = 0;  // the Source it belongs to
  // "file://" URI of the absolute path for files and folders, the web address for bookmarks;
  // unique per source.
  std::string uri;
  std::string title;  // the file name, or a bookmark's page title; indexed for file-name search
  std::string kind;   // a kind word (model/kind.hpp)
  std::optional<std::string> mime;
  std::int64_t size = 0;                   // bytes; 0 for folders
  std::optional<std::int64_t> inode;       // recognises a file that moved to another name
  std::optional<std::int64_t> created_at;  // Unix seconds
  std::int64_t modified_at = 0;
  std::optional<std::int64_t> accessed_at;
  std::optional<Hash> content_hash;  // present once the item reached level 1
  std::uint8_t index_level = 0;
  ItemState state;
  std::optional<std::string> summary;  // nothing writes it yet
  // A JSON object of per-item flags ("{}" when none): "name_only" is true for folders and
  // packages; the indexing engine and the bookmark connector add their own members.
  nlohmann::json extra = nlohmann::json::object();
};

// What level 0 knows of a file-system entry before it is stored; the input of upsert_items.
struct ItemMeta {
  std::string uri;    // file_uri of the absolute path
  std::string title;  // the file name
  std::string kind;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> inode;
  std::optional<std::int64_t> created_at;
  std::int64_t modified_at = 0;
  std::optional<std::int64_t> accessed_at;
  nlohmann::json extra = nlohmann::json::object();  // always an object

  // The level-0 metadata of an enumerated entry: URI = file_uri of its path; kind "folder" for a
  // folder, else kind_for_path (a package is named like the document it stands for); title =
  // the file name (U+FFFD for invalid UTF-8, empty when there is none); MIME type of that kind
  // and path; size, inode and times as enumerated; extra {"name_only": true} for folders and
  // packages, whose names alone are indexed, {} for files.
  static ItemMeta from_file(const tavo_platform::FileMeta& file);
};

// A short item row for comparing a folder tree with the store.
struct UriRow {
  std::int64_t id = 0;
  std::string uri;
  std::int64_t modified_at = 0;
  std::int64_t size = 0;
};

}  // namespace tavo_core::model
