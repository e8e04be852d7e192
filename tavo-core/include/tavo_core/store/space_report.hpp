// How the database file uses its space, as the idle-time maintenance sees it.
#pragma once

#include <cstdint>

namespace tavo_core::store {

struct SpaceReport {
  std::int64_t page_size = 0;       // bytes per page
  std::int64_t page_count = 0;      // pages in the file; page_size × page_count = file bytes
  std::int64_t freelist_count = 0;  // pages that hold no data; page_size × this = free bytes
  // The file is in auto_vacuum INCREMENTAL mode, so incremental_vacuum can hand pages back; false
  // for a file created without it until one full vacuum has run.
  bool incremental = false;
  // A full vacuum has been asked for (meta key "vacuum_due", set when chunk text was packed).
  bool vacuum_due = false;
};

}  // namespace tavo_core::store
