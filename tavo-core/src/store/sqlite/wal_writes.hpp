// Write-ahead log frames in one write call each.
//
// SQLite appends a frame to the log with two writes: the frame's 24-byte header, then the page
// right after it. On the writer every commit appends a few dozen frames, so while indexing the
// writer spent much of its time in the system calls of these writes, half of them for headers.
//
// The process's default VFS becomes a thin layer over SQLite's own ("unix"): for a log file it
// holds back a write of exactly one frame header, and when the next call on the file is the write
// that follows it directly, makes both one write of the same bytes at the same place. Any other
// call (another write, a read, a sync, a truncation, a size, a lock, a file control, shared
// memory, closing) first writes the header that was held back, so every call sees the file as
// SQLite left it, and a header reaches the file before anything SQLite does after writing it;
// should that write fail, the call after it fails with its error. Other files, and every other
// VFS call, go to SQLite's VFS unchanged.
#pragma once

namespace tavo_core::store::sqlite {

// Registers the layer as the default VFS, once per process. Like install_page_cache it runs before
// the first connection is opened (register_extensions and Connection::open call it); a connection
// opened earlier keeps the VFS it has.
void install_wal_writes();

}  // namespace tavo_core::store::sqlite
