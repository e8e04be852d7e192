// Plain records the store reads and writes besides items: sources, queue jobs, change hints and
// chunks. Values only: freely copied and moved between threads.
#pragma once

#include <cstdint>
#include <string>

namespace tavo_core::model {

// One indexed root. kind "fs": a watched folder, root = its absolute path; kind "bookmark": one
// browser bookmark file, root = that file's path. Per-source state of other components lives in
// the key/value table under keys that hold the source id.
struct Source {
  std::int64_t id = 0;
  std::string kind;
  std::string root;
  bool offline = false;
};

// A claimed job of table index_queue: raise one item to one level (1 extract, 2 embed).
struct QueueEntry {
  std::int64_t id = 0;
  std::int64_t item_id = 0;
  std::uint8_t target_level = 0;
  double priority = 0;           // higher first
  std::uint32_t attempts = 0;    // failed attempts so far
  std::int64_t enqueued_at = 0;  // Unix seconds
};

// A persisted change hint of a source. `path` holds the raw bytes of a file-system path, which
// need not be UTF-8; the empty path stands for the whole source (compare all of it with the store).
struct PendingChange {
  std::string path;
  std::int64_t first_seen = 0;  // Unix seconds
  std::int64_t last_seen = 0;
};

// A stored chunk as read back. `id` is the chunk row id, which also keys its vectors.
struct Chunk {
  std::int64_t id = 0;
  std::uint32_t seq = 0;  // position within its content, from 0
  std::string text;
  std::uint32_t token_count = 0;  // estimated
};

// A chunk handed in to be stored.
struct ChunkText {
  std::string text;
  std::uint32_t token_count = 0;
};

}  // namespace tavo_core::model
