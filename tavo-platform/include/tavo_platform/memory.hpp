// Handing the C allocator's free pages back to the system.
#pragma once

#include <malloc.h>

#include <mutex>

namespace tavo_platform::memory {

// Returns the free pages of the C allocator's heaps to the system, so that the resident size
// falls after a large working set was freed. Calls are made one at a time: glibc marks its
// allocator initialised before it has set up the main heap, and a second thread whose first call
// into the allocator is this one would then walk that heap half made (a process whose malloc is
// another allocator's, as under the address sanitizer, never initialises glibc's before).
inline void give_back_free_pages() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  ::malloc_trim(0);
}

}  // namespace tavo_platform::memory
